<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>FileEditorWidget</name>
    <message numerus="yes">
        <source>Updated %n file(s).</source>
        <translation>
            <numerusform>Updated %n file.</numerusform>
            <numerusform>Updated %n files.</numerusform>
        </translation>
    </message>
</context>
</TS>
