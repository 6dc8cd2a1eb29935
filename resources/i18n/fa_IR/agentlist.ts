<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>AgentListWidget</name>
    <message>
        <source>New agent</source>
        <translation>عامل تازه</translation>
    </message>
    <message>
        <source>No messages yet</source>
        <translation>هنوز پیامی نیست</translation>
    </message>
    <message>
        <source>Pinned</source>
        <translation>سنجاق‌شده</translation>
    </message>
    <message>
        <source>Archived</source>
        <translation>بایگانی‌شده</translation>
    </message>
    <message>
        <source>Stop agent</source>
        <translation>توقف عامل</translation>
    </message>
    <message>
        <source>Waiting for you</source>
        <translation>در انتظار شما</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>بازگردانی</translation>
    </message>
    <message>
        <source>Archive</source>
        <translation>بایگانی</translation>
    </message>
    <message>
        <source>Agents</source>
        <translation>عامل‌ها</translation>
    </message>
    <message>
        <source>New Agent</source>
        <translation>عامل تازه</translation>
    </message>
    <message>
        <source>Filter agents</source>
        <translation>پالایش عامل‌ها</translation>
    </message>
    <message>
        <source>Loading conversations…</source>
        <translation>در حال بارگذاری گفتگوها…</translation>
    </message>
    <message>
        <source>Start an agent in a tab. Closing the tab hides it — a running agent keeps working. Archive conversations from this list, then restore them anytime.</source>
        <translation>یک عامل را در یک زبانه شروع کنید. بستن زبانه آن را پنهان می‌کند — عامل در حال اجرا به کارش ادامه می‌دهد. گفتگوها را از این فهرست بایگانی کنید و هر وقت خواستید بازگردانید.</translation>
    </message>
    <message numerus="yes">
        <source>Archived (%n)</source>
        <translation>
            <numerusform>بایگانی‌شده (%n)</numerusform>
        </translation>
    </message>
    <message>
        <source>Today</source>
        <translation>امروز</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>دیروز</translation>
    </message>
    <message>
        <source>Last 7 Days</source>
        <translation>۷ روز گذشته</translation>
    </message>
    <message>
        <source>Last 30 Days</source>
        <translation>۳۰ روز گذشته</translation>
    </message>
    <message>
        <source>Older</source>
        <translation>قدیمی‌تر</translation>
    </message>
    <message numerus="yes">
        <source>%n running</source>
        <translation>
            <numerusform>%n در حال اجرا</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n hidden</source>
        <translation>
            <numerusform>%n پنهان</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n archived</source>
        <translation>
            <numerusform>%n بایگانی‌شده</numerusform>
        </translation>
    </message>
    <message>
        <source>Stop “%1”? The conversation stays in the list.</source>
        <translation>«%1» متوقف شود؟ گفتگو در فهرست می‌ماند.</translation>
    </message>
    <message>
        <source>Delete agent</source>
        <translation>حذف عامل</translation>
    </message>
    <message>
        <source>Delete “%1” permanently? This cannot be undone.</source>
        <translation>«%1» برای همیشه حذف شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <source>Rename agent</source>
        <translation>تغییر نام عامل</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>نام</translation>
    </message>
    <message>
        <source>Focus tab</source>
        <translation>رفتن به زبانه</translation>
    </message>
    <message>
        <source>Show tab</source>
        <translation>نمایش زبانه</translation>
    </message>
    <message>
        <source>Hide tab</source>
        <translation>پنهان کردن زبانه</translation>
    </message>
    <message>
        <source>Rename…</source>
        <translation>تغییر نام…</translation>
    </message>
    <message>
        <source>Unpin</source>
        <translation>برداشتن سنجاق</translation>
    </message>
    <message>
        <source>Pin to top</source>
        <translation>سنجاق در بالا</translation>
    </message>
    <message>
        <source>Fork Chat</source>
        <translation>انشعاب گفتگو</translation>
    </message>
    <message>
        <source>Delete…</source>
        <translation>حذف…</translation>
    </message>
</context>
<context>
    <name>AgentPreviewPopup</name>
    <message>
        <source>You</source>
        <translation>شما</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <source>running</source>
        <translation>در حال اجرا</translation>
    </message>
    <message>
        <source>archived</source>
        <translation>بایگانی‌شده</translation>
    </message>
    <message>
        <source>No messages yet</source>
        <translation>هنوز پیامی نیست</translation>
    </message>
</context>
</TS>
