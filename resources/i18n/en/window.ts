<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>MainWindow</name>
    <message numerus="yes">
        <source>Toggle Output Panel (%n unread)</source>
        <translation>
            <numerusform>Toggle Output Panel (%n unread)</numerusform>
            <numerusform>Toggle Output Panel (%n unread)</numerusform>
        </translation>
    </message>
</context>
</TS>
