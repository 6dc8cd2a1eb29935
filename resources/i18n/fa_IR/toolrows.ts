<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatFileChangeCard</name>
    <message>
        <source>Expand</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Collapse</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>new</source>
        <translation>تازه</translation>
    </message>
    <message>
        <source>deleted</source>
        <translation>حذف‌شده</translation>
    </message>
    <message>
        <source>review</source>
        <translation>بازبینی</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد</translation>
    </message>
    <message>
        <source>Discard this staged edit</source>
        <translation>این ویرایش آماده را دور بریز</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>پذیرش</translation>
    </message>
    <message>
        <source>Write this staged edit to disk</source>
        <translation>این ویرایش آماده را روی دیسک بنویس</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>file</source>
        <translation>پرونده</translation>
    </message>
    <message>
        <source>Show less</source>
        <translation>نمایش کمتر</translation>
    </message>
    <message>
        <source>Show more · %1 lines</source>
        <translation>نمایش بیشتر · %1 خط</translation>
    </message>
</context>
<context>
    <name>ChatSlimDiffView</name>
    <message numerus="yes">
        <source>%n unchanged line(s)</source>
        <translation>
            <numerusform>%n خط بی‌تغییر</numerusform>
        </translation>
    </message>
    <message>
        <source>…</source>
        <translation>…</translation>
    </message>
</context>
<context>
    <name>ChatTranscriptView</name>
    <message>
        <source>Stop subagent</source>
        <translation>توقف زیرعامل</translation>
    </message>
    <message>
        <source>Large change — open the file to review.</source>
        <translation>تغییر بزرگ — برای بازبینی پرونده را باز کنید.</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>پذیرش</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد</translation>
    </message>
    <message>
        <source>Open subagent transcript</source>
        <translation>باز کردن گفت‌وگوی زیرعامل</translation>
    </message>
    <message>
        <source>Full output: %1</source>
        <translation>خروجی کامل: %1</translation>
    </message>
    <message>
        <source>%1 · %2 ms</source>
        <translation>%1 · %2 میلی‌ثانیه</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>ناموفق</translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n پرونده</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Reading</source>
        <translation>در حال خواندن</translation>
    </message>
    <message>
        <source>Read</source>
        <translation>خواند</translation>
    </message>
    <message>
        <source>Grepping</source>
        <translation>در حال جست‌وجو در متن</translation>
    </message>
    <message>
        <source>Grepped</source>
        <translation>در متن جست</translation>
    </message>
    <message>
        <source>Searching files</source>
        <translation>در حال جست‌وجوی پرونده‌ها</translation>
    </message>
    <message>
        <source>Searched files</source>
        <translation>پرونده‌ها را جست</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>در حال اجرا</translation>
    </message>
    <message>
        <source>Ran</source>
        <translation>اجرا کرد</translation>
    </message>
    <message>
        <source>Denied</source>
        <translation>رد شد</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>در انتظار</translation>
    </message>
    <message>
        <source>Waited</source>
        <translation>منتظر ماند</translation>
    </message>
    <message>
        <source>Writing</source>
        <translation>در حال نوشتن</translation>
    </message>
    <message>
        <source>Wrote</source>
        <translation>نوشت</translation>
    </message>
    <message>
        <source>Deleting</source>
        <translation>در حال حذف</translation>
    </message>
    <message>
        <source>Deleted</source>
        <translation>حذف کرد</translation>
    </message>
    <message>
        <source>Editing</source>
        <translation>در حال ویرایش</translation>
    </message>
    <message>
        <source>Edited</source>
        <translation>ویرایش کرد</translation>
    </message>
    <message>
        <source>Searching web</source>
        <translation>در حال جست‌وجوی وب</translation>
    </message>
    <message>
        <source>Searched web</source>
        <translation>وب را جست</translation>
    </message>
    <message>
        <source>Fetching</source>
        <translation>در حال دریافت</translation>
    </message>
    <message>
        <source>Fetched</source>
        <translation>دریافت کرد</translation>
    </message>
    <message>
        <source>Searching</source>
        <translation>در حال جست‌وجو</translation>
    </message>
    <message>
        <source>Searched</source>
        <translation>جست‌وجو کرد</translation>
    </message>
    <message>
        <source>Creating plan</source>
        <translation>در حال ساختن طرح</translation>
    </message>
    <message>
        <source>Created plan</source>
        <translation>طرح را ساخت</translation>
    </message>
    <message>
        <source>Updating todos</source>
        <translation>در حال به‌روزرسانی کارها</translation>
    </message>
    <message>
        <source>Updated todos</source>
        <translation>کارها را به‌روز کرد</translation>
    </message>
    <message>
        <source>Reading todos</source>
        <translation>در حال خواندن کارها</translation>
    </message>
    <message>
        <source>Read todos</source>
        <translation>کارها را خواند</translation>
    </message>
    <message>
        <source>Working on task</source>
        <translation>در حال انجام کار</translation>
    </message>
    <message>
        <source>Completed task</source>
        <translation>کار را انجام داد</translation>
    </message>
    <message>
        <source>Switching mode</source>
        <translation>در حال تغییر حالت</translation>
    </message>
    <message>
        <source>Switched mode</source>
        <translation>حالت را تغییر داد</translation>
    </message>
    <message>
        <source>Listing</source>
        <translation>در حال فهرست کردن</translation>
    </message>
    <message>
        <source>Listed</source>
        <translation>فهرست کرد</translation>
    </message>
    <message>
        <source>Reading lints</source>
        <translation>در حال خواندن هشدارهای کد</translation>
    </message>
    <message>
        <source>Read lints</source>
        <translation>هشدارهای کد را خواند</translation>
    </message>
    <message>
        <source>Tool</source>
        <translation>ابزار</translation>
    </message>
    <message>
        <source>Edit attempted</source>
        <translation>ویرایش ناموفق</translation>
    </message>
    <message>
        <source>Exploring</source>
        <translation>در حال کاوش</translation>
    </message>
    <message>
        <source>Explored</source>
        <translation>کاوش کرد</translation>
    </message>
    <message>
        <source>Working</source>
        <translation>در حال کار</translation>
    </message>
    <message>
        <source>Working with %1</source>
        <translation>در حال کار با %1</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>ناموفق</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>متوقف شد</translation>
    </message>
    <message>
        <source>Finished</source>
        <translation>پایان یافت</translation>
    </message>
    <message>
        <source>Finished %1</source>
        <translation>%1 پایان یافت</translation>
    </message>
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
