<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatTranscriptView</name>
    <message>
        <source>Conversation</source>
        <translation>گفتگو</translation>
    </message>
    <message>
        <source>Expand</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Collapse</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Scroll to bottom</source>
        <translation>رفتن به پایین</translation>
    </message>
    <message>
        <source>code</source>
        <translation>کد</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>رونوشت</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>رونوشت شد</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>اعمال</translation>
    </message>
    <message>
        <source>Applied</source>
        <translation>اعمال شد</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Waiting…</source>
        <translation>در انتظار…</translation>
    </message>
    <message>
        <source>Waiting up %1 sec</source>
        <translation>انتظار تا %1 ثانیه</translation>
    </message>
    <message>
        <source>Waiting up %1 min %2 sec</source>
        <translation>انتظار تا %1 دقیقه و %2 ثانیه</translation>
    </message>
</context>
</TS>
