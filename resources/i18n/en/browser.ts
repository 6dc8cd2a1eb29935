<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CanvasPanel</name>
    <message numerus="yes">
        <source>… and %n more row(s) in the live canvas</source>
        <translation>
            <numerusform>… and %n more row in the live canvas</numerusform>
            <numerusform>… and %n more rows in the live canvas</numerusform>
        </translation>
    </message>
</context>
</TS>
