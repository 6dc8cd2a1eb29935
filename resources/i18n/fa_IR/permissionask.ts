<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>PermissionAskController</name>
    <message>
        <source>
Tool: %1</source>
        <translation>
ابزار: %1</translation>
    </message>
    <message>
        <source>Vorlex needs permission:

%1%2

Allow this request?</source>
        <translation>Vorlex اجازه لازم دارد:

%1%2

این درخواست مجاز شود؟</translation>
    </message>
    <message>
        <source>Permission request</source>
        <translation>درخواست اجازه</translation>
    </message>
</context>
</TS>
