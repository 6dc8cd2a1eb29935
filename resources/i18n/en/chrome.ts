<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ActivityBar</name>
    <message numerus="yes">
        <source>Announcements (%n unread)</source>
        <translation>
            <numerusform>Announcements (%n unread)</numerusform>
            <numerusform>Announcements (%n unread)</numerusform>
        </translation>
    </message>
</context>
</TS>
