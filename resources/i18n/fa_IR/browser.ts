<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>BrowserPanel</name>
    <message>
        <source>%1 from %2 was not downloaded.</source>
        <translation>%1 از %2 دانلود نشد.</translation>
    </message>
    <message>
        <source>%1 was not downloaded.</source>
        <translation>%1 دانلود نشد.</translation>
    </message>
    <message>
        <source>It can&apos;t be downloaded later: the page made it itself.</source>
        <translation>بعداً هم دانلود نمی‌شود: خود صفحه آن را ساخته بود.</translation>
    </message>
    <message>
        <source>Could not download %1: %2</source>
        <translation>دانلود %1 ممکن نشد: %2</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>دانلود</translation>
    </message>
    <message>
        <source>Downloading…</source>
        <translation>در حال دانلود…</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Dismiss all</source>
        <translation>بستن همه</translation>
    </message>
    <message>
        <source>Save download</source>
        <translation>ذخیرهٔ دانلود</translation>
    </message>
    <message numerus="yes">
        <source>%n more download(s) were not downloaded.</source>
        <translation>
            <numerusform>%n دانلود دیگر هم انجام نشد.</numerusform>
        </translation>
    </message>
    <message>
        <source>Locked for agent</source>
        <translation>قفل برای عامل</translation>
    </message>
    <message>
        <source>Unlocked</source>
        <translation>بدون قفل</translation>
    </message>
    <message>
        <source>Could not open %1: %2</source>
        <translation>باز کردن %1 ممکن نشد: %2</translation>
    </message>
    <message>
        <source>Go</source>
        <translation>برو</translation>
    </message>
    <message>
        <source>Lock</source>
        <translation>قفل</translation>
    </message>
    <message>
        <source>Design</source>
        <translation>طراحی</translation>
    </message>
    <message>
        <source>http://127.0.0.1:5173</source>
        <translation>http://127.0.0.1:5173</translation>
    </message>
    <message>
        <source>Navigate to a URL. Screenshots from zoveva-vav-izuruve appear here.</source>
        <translation>به یک نشانی بروید. نماگرفت‌های zoveva-vav-izuruve اینجا نمایش داده می‌شوند.</translation>
    </message>
</context>
<context>
    <name>CanvasPanel</name>
    <message>
        <source>Live Chromium · ruvedo/vorori runtime</source>
        <translation>Chromium زنده · محیط اجرای ruvedo/vorori</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>تازه‌سازی</translation>
    </message>
    <message>
        <source>Live</source>
        <translation>زنده</translation>
    </message>
    <message>
        <source>Edit source</source>
        <translation>ویرایش منبع</translation>
    </message>
    <message>
        <source>Canvas</source>
        <translation>بوم</translation>
    </message>
    <message numerus="yes">
        <source>… and %n more row(s) in the live canvas</source>
        <translation>
            <numerusform>… و %n ردیف دیگر در بوم زنده</numerusform>
        </translation>
    </message>
    <message>
        <source>Could not read canvas file.</source>
        <translation>خواندن فایل بوم ممکن نشد.</translation>
    </message>
    <message>
        <source>Could not write live canvas: %1</source>
        <translation>نوشتن بوم زنده ممکن نشد: %1</translation>
    </message>
    <message>
        <source>Live Chromium unavailable — structured extract only. %1</source>
        <translation>Chromium زنده در دسترس نیست — فقط استخراج ساختاریافته. %1</translation>
    </message>
    <message>
        <source>The click did not reach the canvas: %1</source>
        <translation>کلیک به بوم نرسید: %1</translation>
    </message>
    <message>
        <source>Live in Chromium · React runtime</source>
        <translation>زنده در Chromium · محیط اجرای React</translation>
    </message>
    <message>
        <source>Interactive canvas is running in Chromium — this panel is not a screenshot.</source>
        <translation>بوم تعاملی در Chromium اجرا می‌شود — این پنل نماگرفت نیست.</translation>
    </message>
    <message>
        <source>No structured preview extracted from %1.</source>
        <translation>هیچ پیش‌نمایش ساختاریافته‌ای از %1 استخراج نشد.</translation>
    </message>
    <message>
        <source>Use Edit source to view the TSX, or Refresh after saving.</source>
        <translation>برای دیدن TSX از «ویرایش منبع» استفاده کنید، یا پس از ذخیره «تازه‌سازی» را بزنید.</translation>
    </message>
</context>
</TS>
