<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatTranscriptView</name>
    <message>
        <source>Restore Checkpoint — revert files to their state before this message (keeps chat history)</source>
        <translation>بازگردانی نقطهٔ بازگشت — فایل‌ها به حالت پیش از این پیام برمی‌گردند (تاریخچهٔ گفتگو می‌ماند)</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>ارسال</translation>
    </message>
    <message>
        <source>Edit message — restore files to this point and resend</source>
        <translation>ویرایش پیام — فایل‌ها به این نقطه برمی‌گردند و پیام دوباره فرستاده می‌شود</translation>
    </message>
    <message>
        <source>Fork chat — open a new conversation with history up to this message</source>
        <translation>انشعاب گفتگو — گفتگویی تازه با تاریخچه تا همین پیام باز می‌شود</translation>
    </message>
    <message>
        <source>No file changes to restore for this message yet</source>
        <translation>هنوز تغییری در فایل‌ها برای بازگردانی از این پیام نیست</translation>
    </message>
    <message>
        <source>Thinking</source>
        <translation>در حال فکر کردن</translation>
    </message>
    <message>
        <source>Thought</source>
        <translation>فکر کرد</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>تلاش دوباره</translation>
    </message>
    <message numerus="yes">
        <source>Thought for %n second(s)</source>
        <translation>
            <numerusform>%n ثانیه فکر کرد</numerusform>
        </translation>
    </message>
    <message>
        <source>Something went wrong</source>
        <translation>مشکلی پیش آمد</translation>
    </message>
    <message numerus="yes">
        <source>Changed %n file(s)</source>
        <translation>
            <numerusform>%n فایل تغییر کرد</numerusform>
        </translation>
    </message>
</context>
</TS>
