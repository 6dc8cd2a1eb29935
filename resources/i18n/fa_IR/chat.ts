<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatPage</name>
    <message>
        <source>Allow</source>
        <translation>اجازه</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>رد</translation>
    </message>
    <message>
        <source>Allow %1?</source>
        <translation>اجازهٔ %1؟</translation>
    </message>
</context>
</TS>
