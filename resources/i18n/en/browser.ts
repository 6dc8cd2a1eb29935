<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>BrowserPanel</name>
    <message numerus="yes">
        <source>%n more download(s) were not downloaded.</source>
        <translation>
            <numerusform>%n more download was not downloaded.</numerusform>
            <numerusform>%n more downloads were not downloaded.</numerusform>
        </translation>
    </message>
</context>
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
