<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>TerminalListWidget</name>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>New Terminal</source>
        <translation>ترمینال تازه</translation>
    </message>
    <message>
        <source>Filter terminals</source>
        <translation>پالایش ترمینال‌ها</translation>
    </message>
    <message>
        <source>Run commands in an integrated terminal. Closing a tab hides it — the process keeps running. Kill a session from this list.</source>
        <translation>فرمان‌ها را در ترمینال یکپارچه اجرا کنید. بستن زبانه آن را پنهان می‌کند — فرایند به اجرا ادامه می‌دهد. نشست را از همین فهرست پایان دهید.</translation>
    </message>
    <message>
        <source>Clear exited</source>
        <translation>پاک کردن پایان‌یافته‌ها</translation>
    </message>
    <message>
        <source>Remove terminals that have already exited</source>
        <translation>حذف ترمینال‌هایی که کارشان پایان یافته است</translation>
    </message>
    <message>
        <source>Pinned</source>
        <translation>سنجاق‌شده</translation>
    </message>
    <message>
        <source>Exited</source>
        <translation>پایان‌یافته</translation>
    </message>
    <message>
        <source>Hidden</source>
        <translation>پنهان</translation>
    </message>
    <message>
        <source>New</source>
        <translation>تازه</translation>
    </message>
    <message>
        <source>Kill terminal</source>
        <translation>پایان دادن به ترمینال</translation>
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
        <source>%n exited</source>
        <translation>
            <numerusform>%n پایان‌یافته</numerusform>
        </translation>
    </message>
    <message>
        <source>“%1” is still running. Kill the process and discard this session?</source>
        <translation>«%1» هنوز در حال اجراست. فرایند پایان یابد و این نشست کنار گذاشته شود؟</translation>
    </message>
    <message>
        <source>Rename terminal</source>
        <translation>تغییر نام ترمینال</translation>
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
        <source>Duplicate</source>
        <translation>تکثیر</translation>
    </message>
    <message>
        <source>Copy output</source>
        <translation>کپی خروجی</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>راه‌اندازی دوباره</translation>
    </message>
    <message>
        <source>Terminals</source>
        <translation>ترمینال‌ها</translation>
    </message>
</context>
<context>
    <name>TerminalPage</name>
    <message>
        <source>Restart</source>
        <translation>راه‌اندازی دوباره</translation>
    </message>
    <message>
        <source>Terminal closed</source>
        <translation>ترمینال بسته شد</translation>
    </message>
    <message>
        <source>This terminal was closed.</source>
        <translation>این ترمینال بسته شده است.</translation>
    </message>
    <message>
        <source>starting</source>
        <translation>در حال شروع</translation>
    </message>
    <message>
        <source>running</source>
        <translation>در حال اجرا</translation>
    </message>
    <message>
        <source>exited</source>
        <translation>پایان‌یافته</translation>
    </message>
    <message>
        <source>Exited · %1</source>
        <translation>پایان‌یافته · %1</translation>
    </message>
    <message>
        <source>Exited with code %1</source>
        <translation>با کد %1 پایان یافت</translation>
    </message>
    <message>
        <source>The shell has exited.</source>
        <translation>شل پایان یافت.</translation>
    </message>
</context>
<context>
    <name>TerminalPreviewPopup</name>
    <message>
        <source>starting</source>
        <translation>در حال شروع</translation>
    </message>
    <message>
        <source>live</source>
        <translation>زنده</translation>
    </message>
    <message>
        <source>exited</source>
        <translation>پایان‌یافته</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>No preview</source>
        <translation>پیش‌نمایشی نیست</translation>
    </message>
</context>
<context>
    <name>TerminalView</name>
    <message>
        <source>Copy</source>
        <translation>کپی</translation>
    </message>
    <message>
        <source>Paste</source>
        <translation>چسباندن</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>انتخاب همه</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
</context>
</TS>
