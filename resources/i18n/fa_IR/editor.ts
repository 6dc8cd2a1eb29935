<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>DiffEditorWidget</name>
    <message>
        <source>Open file</source>
        <translation>باز کردن فایل</translation>
    </message>
    <message>
        <source>Stage</source>
        <translation>استیج</translation>
    </message>
    <message>
        <source>Unstage</source>
        <translation>خروج از استیج</translation>
    </message>
    <message>
        <source>Discard</source>
        <translation>دور انداختن</translation>
    </message>
    <message>
        <source>Unable to load diff.</source>
        <translation>بارگذاری تفاوت‌ها ممکن نشد.</translation>
    </message>
    <message>
        <source>No changes left in this file.</source>
        <translation>در این پرونده تغییری باقی نمانده است.</translation>
    </message>
    <message>
        <source>+%1  −%2</source>
        <translation>+%1  −%2</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>بازبینی</translation>
    </message>
    <message>
        <source>Working</source>
        <translation>درخت کاری</translation>
    </message>
    <message>
        <source>Staged</source>
        <translation>استیج‌شده</translation>
    </message>
    <message>
        <source>No changes</source>
        <translation>بدون تغییر</translation>
    </message>
    <message>
        <source>Untracked</source>
        <translation>ردیابی‌نشده</translation>
    </message>
    <message>
        <source>Accept (write)</source>
        <translation>پذیرش (نوشتن)</translation>
    </message>
    <message>
        <source>Keep</source>
        <translation>نگه داشتن</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد کردن</translation>
    </message>
    <message>
        <source>Revert</source>
        <translation>برگرداندن</translation>
    </message>
    <message>
        <source>Agent diff overlay</source>
        <translation>لایهٔ تفاوت‌های عامل</translation>
    </message>
</context>
<context>
    <name>EditorArea</name>
    <message>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <source>Unsaved changes</source>
        <translation>تغییرات ذخیره‌نشده</translation>
    </message>
    <message>
        <source>%1 has unsaved changes. Close it anyway?</source>
        <translation>%1 تغییرات ذخیره‌نشده دارد. با این حال بسته شود؟</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>تنظیمات</translation>
    </message>
    <message>
        <source>About</source>
        <translation>درباره</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>خوش آمدید</translation>
    </message>
    <message>
        <source>Browser</source>
        <translation>مرورگر</translation>
    </message>
    <message>
        <source>New agent</source>
        <translation>عامل تازه</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>Canvas · %1</source>
        <translation>بوم · %1</translation>
    </message>
    <message>
        <source>Diff</source>
        <translation>تفاوت</translation>
    </message>
    <message>
        <source>Link</source>
        <translation>پیوند</translation>
    </message>
    <message>
        <source>Hide tab — keep the agent running</source>
        <translation>پنهان کردن زبانه — عامل به کار ادامه می‌دهد</translation>
    </message>
    <message>
        <source>Running — parallel with other agent tabs. Hide this tab to keep it working in the background.</source>
        <translation>در حال اجرا — همزمان با زبانه‌های دیگر عامل. این زبانه را پنهان کنید تا در پس‌زمینه به کار ادامه دهد.</translation>
    </message>
    <message>
        <source>Running: %1</source>
        <translation>در حال اجرا: %1</translation>
    </message>
    <message>
        <source>Close this tab to hide it. The agent keeps running — stop or archive it from the Agents sidebar.</source>
        <translation>با بستن این زبانه، پنهان می‌شود. عامل به کار ادامه می‌دهد — آن را از نوار کناری عامل‌ها متوقف یا بایگانی کنید.</translation>
    </message>
    <message>
        <source>Close this tab to hide it. The terminal keeps running — kill it from the Terminal sidebar.</source>
        <translation>با بستن این زبانه، پنهان می‌شود. ترمینال به کار ادامه می‌دهد — آن را از نوار کناری ترمینال ببندید.</translation>
    </message>
    <message>
        <source>Hide tab — keep the terminal running</source>
        <translation>پنهان کردن زبانه — ترمینال به کار ادامه می‌دهد</translation>
    </message>
    <message>
        <source>Pull request</source>
        <translation>درخواست ادغام</translation>
    </message>
    <message>
        <source>Open in browser</source>
        <translation>باز کردن در مرورگر</translation>
    </message>
    <message>
        <source>&lt;p&gt;This link opens in an editor tab because &lt;b&gt;PR Link Destination&lt;/b&gt; is set to editor. Use the button above if you want the system browser instead.&lt;/p&gt;</source>
        <translation>&lt;p&gt;این پیوند در یک زبانهٔ ویرایشگر باز می‌شود، چون &lt;b&gt;مقصد پیوند درخواست ادغام&lt;/b&gt; روی ویرایشگر است. اگر مرورگر سیستم را می‌خواهید، از دکمهٔ بالا استفاده کنید.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Unsaved settings</source>
        <translation>تنظیمات ذخیره‌نشده</translation>
    </message>
    <message>
        <source>Settings have unsaved changes. Close the tab anyway?</source>
        <translation>تنظیمات تغییرات ذخیره‌نشده دارد. با این حال زبانه بسته شود؟</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Close Others</source>
        <translation>بستن بقیه</translation>
    </message>
    <message>
        <source>Close to the Right</source>
        <translation>بستن زبانه‌های سمت راست</translation>
    </message>
    <message>
        <source>Close Saved</source>
        <translation>بستن ذخیره‌شده‌ها</translation>
    </message>
    <message>
        <source>Close All</source>
        <translation>بستن همه</translation>
    </message>
    <message>
        <source>Unpin</source>
        <translation>برداشتن سنجاق</translation>
    </message>
    <message>
        <source>Pin</source>
        <translation>سنجاق کردن</translation>
    </message>
    <message>
        <source>Move Left</source>
        <translation>انتقال به چپ</translation>
    </message>
    <message>
        <source>Move Right</source>
        <translation>انتقال به راست</translation>
    </message>
    <message>
        <source>Copy Path</source>
        <translation>رونوشت مسیر</translation>
    </message>
    <message>
        <source>Copy Relative Path</source>
        <translation>رونوشت مسیر نسبی</translation>
    </message>
    <message>
        <source>Reveal in Explorer</source>
        <translation>نمایش در کاوشگر</translation>
    </message>
    <message>
        <source>Reveal in %1</source>
        <translation>نمایش در %1</translation>
    </message>
    <message>
        <source>Split Right</source>
        <translation>تقسیم به راست</translation>
    </message>
    <message>
        <source>Split Down</source>
        <translation>تقسیم به پایین</translation>
    </message>
    <message>
        <source>Move to Other Group</source>
        <translation>انتقال به گروه دیگر</translation>
    </message>
    <message>
        <source>Join Editor Groups</source>
        <translation>یکی کردن گروه‌های ویرایشگر</translation>
    </message>
    <message>
        <source>Reopen Closed Editor</source>
        <translation>بازگشایی ویرایشگر بسته‌شده</translation>
    </message>
</context>
<context>
    <name>EditorTabBar</name>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
</context>
<context>
    <name>EditorTabWidget</name>
    <message>
        <source>Editors</source>
        <translation>ویرایشگرها</translation>
    </message>
    <message>
        <source>Tab actions</source>
        <translation>کنش‌های زبانه</translation>
    </message>
</context>
<context>
    <name>FileEditorWidget</name>
    <message>
        <source>Save refused</source>
        <translation>ذخیره پذیرفته نشد</translation>
    </message>
    <message>
        <source>%1 changed on disk since it was read and was not written over. Reload it or overwrite it from the bar above the text.</source>
        <translation>%1 پس از خوانده شدن روی دیسک تغییر کرده است و بازنویسی نشد. آن را دوباره بارگذاری کنید یا از نوار بالای متن بازنویسی کنید.</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>بارگذاری دوباره</translation>
    </message>
    <message>
        <source>Overwrite</source>
        <translation>بازنویسی</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>ذخیره</translation>
    </message>
    <message>
        <source>%1 was deleted on disk. Saving writes your text as a new file.</source>
        <translation>%1 روی دیسک حذف شد. ذخیره، متن شما را در فایلی تازه می‌نویسد.</translation>
    </message>
    <message>
        <source>%1 is still loading; nothing was saved.</source>
        <translation>%1 هنوز در حال بارگذاری است؛ چیزی ذخیره نشد.</translation>
    </message>
    <message>
        <source>%1 is not valid UTF-8, so it is read-only here; nothing was saved.</source>
        <translation>%1 ⁨UTF-8⁩ معتبر نیست و این‌جا فقط‌خواندنی است؛ چیزی ذخیره نشد.</translation>
    </message>
    <message>
        <source>%1 holds a line over %2 characters, so it is read-only here; nothing was saved.</source>
        <translation>%1 خطی بلندتر از %2 نویسه دارد و این‌جا فقط‌خواندنی است؛ چیزی ذخیره نشد.</translation>
    </message>
    <message>
        <source>%1 could not be opened for editing; nothing was saved.</source>
        <translation>%1 برای ویرایش باز نشد؛ چیزی ذخیره نشد.</translation>
    </message>
    <message>
        <source>%1 changed on disk. Reload to take the new text and lose your edits, or overwrite it with yours.</source>
        <translation>%1 روی دیسک تغییر کرد. با بارگذاری دوباره، متن تازه را می‌گیرید و ویرایش‌هایتان از دست می‌رود؛ یا آن را با متن خود بازنویسی کنید.</translation>
    </message>
    <message>
        <source>File backend missing</source>
        <translation>پشتیبان فایل در دسترس نیست</translation>
    </message>
    <message>
        <source>Short write</source>
        <translation>نوشتن ناقص ماند</translation>
    </message>
    <message>
        <source>Commit failed</source>
        <translation>ثبت نهایی فایل شکست خورد</translation>
    </message>
    <message>
        <source>Ask</source>
        <translation>پرسیدن</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>ویرایش</translation>
    </message>
    <message>
        <source>Find</source>
        <translation>یافتن</translation>
    </message>
    <message>
        <source>Replace</source>
        <translation>جایگزینی</translation>
    </message>
    <message>
        <source>Prev</source>
        <translation>قبلی</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>بعدی</translation>
    </message>
    <message>
        <source>Match case</source>
        <translation>تطبیق بزرگی و کوچکی حروف</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Replace all</source>
        <translation>جایگزینی همه</translation>
    </message>
    <message>
        <source>Jump</source>
        <translation>پرش</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>پذیرش</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد کردن</translation>
    </message>
    <message>
        <source>Edit selection… (Ctrl+K)</source>
        <translation>ویرایش بخش انتخاب‌شده… (Ctrl+K)</translation>
    </message>
    <message>
        <source>Esc</source>
        <translation>Esc</translation>
    </message>
    <message>
        <source>%1 (not valid UTF-8: read-only)</source>
        <translation>%1 ⁧(⁨UTF-8⁩ نامعتبر: فقط‌خواندنی)⁩</translation>
    </message>
    <message>
        <source>%1 (a line over %2 characters: read-only, not coloured)</source>
        <translation>%1 ⁧(خطی بلندتر از %2 نویسه: فقط‌خواندنی، بی‌رنگ)⁩</translation>
    </message>
    <message>
        <source>// Unable to open file:
// File backend missing</source>
        <translation>// باز کردن فایل ممکن نیست:
// پشتیبان فایل در دسترس نیست</translation>
    </message>
    <message>
        <source>// Loading…</source>
        <translation>// در حال بارگذاری…</translation>
    </message>
    <message>
        <source>// File too large to open in editor (&gt;2 MB).
// %1</source>
        <translation>// فایل برای باز شدن در ویرایشگر بیش از حد بزرگ است (بیش از ۲ مگابایت).
// %1</translation>
    </message>
    <message>
        <source>// Binary file cannot be edited here.
// %1</source>
        <translation>// فایل دودویی را اینجا نمی‌توان ویرایش کرد.
// %1</translation>
    </message>
    <message>
        <source>// Unable to open file:
// File not found</source>
        <translation>// باز کردن فایل ممکن نیست:
// فایل پیدا نشد</translation>
    </message>
    <message>
        <source>// Unable to open file:
// %1</source>
        <translation>// باز کردن فایل ممکن نیست:
// %1</translation>
    </message>
    <message>
        <source>Read failed</source>
        <translation>خواندن شکست خورد</translation>
    </message>
    <message>
        <source>Save failed</source>
        <translation>ذخیره شکست خورد</translation>
    </message>
    <message>
        <source>Write failed</source>
        <translation>نوشتن شکست خورد</translation>
    </message>
    <message>
        <source>Save changes to %1?</source>
        <translation>تغییرات %1 ذخیره شود؟</translation>
    </message>
    <message>
        <source>Unsaved changes</source>
        <translation>تغییرات ذخیره‌نشده</translation>
    </message>
    <message>
        <source>Explain this code:
```
%1
```</source>
        <translation>این کد را توضیح بده:
```
%1
```</translation>
    </message>
    <message>
        <source>unavailable</source>
        <translation>در دسترس نیست</translation>
    </message>
    <message>
        <source>Untrusted API URL</source>
        <translation>نشانی API نامطمئن است</translation>
    </message>
    <message>
        <source>cancelled</source>
        <translation>لغو شد</translation>
    </message>
    <message>
        <source>Sign in to apply an in-place edit.</source>
        <translation>برای ویرایش درجا وارد شوید.</translation>
    </message>
    <message>
        <source>Editing…</source>
        <translation>در حال ویرایش…</translation>
    </message>
    <message>
        <source>No edit returned.</source>
        <translation>ویرایشی برنگشت.</translation>
    </message>
    <message>
        <source>The text changed while the edit was running; the answer was dropped.</source>
        <translation>متن در حین ویرایش تغییر کرد؛ پاسخ کنار گذاشته شد.</translation>
    </message>
    <message>
        <source>Enter text to find</source>
        <translation>متنی برای یافتن وارد کنید</translation>
    </message>
    <message>
        <source>No matches</source>
        <translation>موردی پیدا نشد</translation>
    </message>
    <message>
        <source>Found</source>
        <translation>پیدا شد</translation>
    </message>
    <message>
        <source>Replaced %1</source>
        <translation>%1 مورد جایگزین شد</translation>
    </message>
    <message>
        <source>Incoming Calls</source>
        <translation>فراخوانی‌های ورودی</translation>
    </message>
    <message>
        <source>Outgoing Calls</source>
        <translation>فراخوانی‌های خروجی</translation>
    </message>
    <message>
        <source>Rename symbol</source>
        <translation>تغییر نام نماد</translation>
    </message>
    <message>
        <source>New name:</source>
        <translation>نام تازه:</translation>
    </message>
    <message>
        <source>Rename</source>
        <translation>تغییر نام</translation>
    </message>
    <message numerus="yes">
        <source>Updated %n file(s).</source>
        <translation>
            <numerusform>%n فایل به‌روز شد.</numerusform>
        </translation>
    </message>
    <message>
        <source>Rename failed.</source>
        <translation>تغییر نام شکست خورد.</translation>
    </message>
    <message>
        <source>Code Action</source>
        <translation>کنش کد</translation>
    </message>
    <message>
        <source>Failed to apply edit.</source>
        <translation>اعمال ویرایش شکست خورد.</translation>
    </message>
    <message>
        <source>Command applied.</source>
        <translation>فرمان اعمال شد.</translation>
    </message>
    <message>
        <source>Command failed.</source>
        <translation>فرمان شکست خورد.</translation>
    </message>
    <message>
        <source>Format Document</source>
        <translation>قالب‌بندی سند</translation>
    </message>
    <message>
        <source>Pending agent create · %1</source>
        <translation>ساخت در انتظار عامل · %1</translation>
    </message>
    <message>
        <source>Pending agent edit · %1</source>
        <translation>ویرایش در انتظار عامل · %1</translation>
    </message>
    <message>
        <source>%1 has unsaved edits. Accepting the agent&apos;s change reloads the file and discards them.</source>
        <translation>%1 ویرایش‌های ذخیره‌نشده دارد. پذیرفتن تغییر عامل فایل را دوباره بارگذاری می‌کند و آن ویرایش‌ها از دست می‌روند.</translation>
    </message>
    <message>
        <source>Accept and discard my edits</source>
        <translation>پذیرش و دور انداختن ویرایش‌هایم</translation>
    </message>
</context>
<context>
    <name>InlineAi</name>
    <message>
        <source>request failed</source>
        <translation>درخواست شکست خورد</translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <source>Recent</source>
        <translation>اخیر</translation>
    </message>
    <message>
        <source>Welcome back, %1</source>
        <translation>%1، خوش برگشتید</translation>
    </message>
    <message>
        <source>Welcome to Vorlex</source>
        <translation>به Vorlex خوش آمدید</translation>
    </message>
    <message>
        <source>Open a folder to start, or ask an agent.</source>
        <translation>برای شروع پوشه‌ای باز کنید، یا از یک عامل بپرسید.</translation>
    </message>
    <message>
        <source>Open settings</source>
        <translation>باز کردن تنظیمات</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>ورود</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>خروج</translation>
    </message>
    <message>
        <source>Create account</source>
        <translation>ساخت حساب</translation>
    </message>
    <message>
        <source>Open folder</source>
        <translation>باز کردن پوشه</translation>
    </message>
    <message>
        <source>New agent</source>
        <translation>عامل تازه</translation>
    </message>
</context>
</TS>
