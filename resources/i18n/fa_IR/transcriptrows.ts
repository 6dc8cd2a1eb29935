<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatTranscriptView</name>
    <message>
        <source>Edit message</source>
        <translation>ویرایش پیام</translation>
    </message>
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
    <message>
        <source>Working</source>
        <translation>در حال کار</translation>
    </message>
    <message>
        <source>Subagent finished</source>
        <translation>زیرعامل به پایان رسید</translation>
    </message>
    <message>
        <source>Subagent stopped</source>
        <translation>زیرعامل متوقف شد</translation>
    </message>
    <message>
        <source>Waiting for permission</source>
        <translation>در انتظار اجازه</translation>
    </message>
    <message>
        <source>Waiting for permission · %1</source>
        <translation>در انتظار اجازه · %1</translation>
    </message>
</context>
<context>
    <name>SubagentStatus</name>
    <message>
        <source>Planning next moves</source>
        <translation>برنامه‌ریزی گام‌های بعدی</translation>
    </message>
    <message>
        <source>Starting up</source>
        <translation>در حال آغاز</translation>
    </message>
    <message>
        <source>Completed</source>
        <translation>انجام شد</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>متوقف شد</translation>
    </message>
    <message>
        <source>Stopped with error</source>
        <translation>با خطا متوقف شد</translation>
    </message>
    <message>
        <source>Couldn&apos;t start</source>
        <translation>آغاز نشد</translation>
    </message>
    <message>
        <source>Waiting for approval</source>
        <translation>در انتظار تأیید</translation>
    </message>
    <message>
        <source>Cancelled</source>
        <translation>لغو شد</translation>
    </message>
    <message>
        <source>Reviewing attached video</source>
        <translation>در حال بازبینی ویدیوی پیوست</translation>
    </message>
    <message>
        <source>Skipped</source>
        <translation>رد شد</translation>
    </message>
    <message>
        <source>Rejected</source>
        <translation>نپذیرفته شد</translation>
    </message>
    <message>
        <source>Already running</source>
        <translation>هم‌اکنون در حال اجرا</translation>
    </message>
    <message>
        <source>Resuming subagent</source>
        <translation>ادامهٔ زیرعامل</translation>
    </message>
    <message>
        <source>New subagent</source>
        <translation>زیرعامل تازه</translation>
    </message>
</context>
</TS>
