<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ActivityBar</name>
    <message>
        <source>Signed in</source>
        <translation>وارد شده</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>فایل‌ها</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>جستجو</translation>
    </message>
    <message>
        <source>Git</source>
        <translation>Git</translation>
    </message>
    <message>
        <source>Agents</source>
        <translation>عامل‌ها</translation>
    </message>
    <message>
        <source>Term</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>حساب</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>تنظیمات</translation>
    </message>
    <message>
        <source>Inbox</source>
        <translation>صندوق پیام</translation>
    </message>
    <message>
        <source>Explorer (Ctrl+Shift+E)</source>
        <translation>کاوشگر (Ctrl+Shift+E)</translation>
    </message>
    <message>
        <source>Search (Ctrl+Shift+F)</source>
        <translation>جستجو (Ctrl+Shift+F)</translation>
    </message>
    <message>
        <source>Source Control (Ctrl+Shift+G)</source>
        <translation>کنترل نسخه (Ctrl+Shift+G)</translation>
    </message>
    <message>
        <source>Agents (Ctrl+Shift+A)</source>
        <translation>عامل‌ها (Ctrl+Shift+A)</translation>
    </message>
    <message>
        <source>Terminal (Ctrl+`)</source>
        <translation>ترمینال (Ctrl+`)</translation>
    </message>
    <message>
        <source>Announcements</source>
        <translation>اطلاعیه‌ها</translation>
    </message>
    <message>
        <source>Account — %1</source>
        <translation>حساب — %1</translation>
    </message>
    <message>
        <source>Account — %1
%2</source>
        <translation>حساب — %1
%2</translation>
    </message>
    <message numerus="yes">
        <source>Announcements (%n unread)</source>
        <translation>
            <numerusform>اطلاعیه‌ها (%n خوانده‌نشده)</numerusform>
        </translation>
    </message>
    <message>
        <source>Sign in…</source>
        <translation>ورود…</translation>
    </message>
    <message>
        <source>Create account…</source>
        <translation>ساخت حساب…</translation>
    </message>
</context>
<context>
    <name>AuxPanel</name>
    <message>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <source>This tab is one agent conversation.

• Closing the tab hides it — a running agent keeps working
• Stop or archive from the Agents sidebar
• Attach files from Explorer with Add @file
• Enter sends · Ctrl+Enter inserts a new line</source>
        <translation>این زبانه یک گفتگو با عامل است.

• بستن زبانه آن را پنهان می‌کند — عامل در حال اجرا به کارش ادامه می‌دهد
• توقف یا بایگانی از نوار کناری عامل‌ها
• پیوست فایل از کاوشگر با Add @file
• Enter می‌فرستد · Ctrl+Enter خط تازه می‌گذارد</translation>
    </message>
    <message>
        <source>Settings help</source>
        <translation>راهنمای تنظیمات</translation>
    </message>
    <message>
        <source>Adjust language and theme for the whole app.

Network settings control vorlex-server URL and Local API.

Unsaved API URL edits mark the Settings tab as dirty (●).</source>
        <translation>زبان و پوستهٔ کل برنامه را تنظیم کنید.

تنظیمات شبکه نشانی vorlex-server و Local API را تعیین می‌کنند.

تغییرات ذخیره‌نشدهٔ نشانی API زبانهٔ تنظیمات را تغییریافته (●) نشان می‌دهد.</translation>
    </message>
    <message>
        <source>About</source>
        <translation>درباره</translation>
    </message>
    <message>
        <source>This tab is the product identity sheet — version, system, and links.

Click the version chip to copy it, or copy a diagnostics snapshot for support.</source>
        <translation>این زبانه شناسنامهٔ محصول است — نسخه، سیستم و پیوندها.

برای کپی نسخه روی برچسب آن کلیک کنید، یا برای پشتیبانی یک تصویر از اطلاعات عیب‌یابی کپی کنید.</translation>
    </message>
    <message>
        <source>Getting started</source>
        <translation>شروع کار</translation>
    </message>
    <message>
        <source>Welcome is your home tab.

• Open Folder from File or Welcome
• Browse files in Explorer activity
• Agents activity: New Agent opens a tab
• Ctrl+Shift+P for Command Palette</source>
        <translation>زبانهٔ خوش‌آمد خانهٔ شماست.

• باز کردن پوشه از منوی فایل یا صفحهٔ خوش‌آمد
• مرور فایل‌ها در بخش کاوشگر
• بخش عامل‌ها: «عامل تازه» یک زبانه باز می‌کند
• Ctrl+Shift+P برای پالت فرمان</translation>
    </message>
    <message>
        <source>File editor</source>
        <translation>ویرایشگر فایل</translation>
    </message>
    <message>
        <source>Edit text files from your workspace.

• Ctrl+S saves the current file
• Dirty tabs show ●
• Attach this file to an agent from Explorer</source>
        <translation>فایل‌های متنی فضای کاری خود را ویرایش کنید.

• Ctrl+S فایل کنونی را ذخیره می‌کند
• زبانه‌های تغییریافته ● نشان می‌دهند
• این فایل را از کاوشگر به یک عامل پیوست کنید</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>This tab is one terminal session.

Closing the tab hides it. Kill the process from the Terminal sidebar.</source>
        <translation>این زبانه یک نشست ترمینال است.

بستن زبانه آن را پنهان می‌کند. فرایند را از نوار کناری ترمینال پایان دهید.</translation>
    </message>
    <message>
        <source>Inspector</source>
        <translation>بازرس</translation>
    </message>
    <message>
        <source>No tab context yet.

Open a page from the shortcuts below, or pick an existing editor tab.

Tip: Ctrl+Shift+P opens the command palette.</source>
        <translation>هنوز زبانه‌ای انتخاب نشده است.

یک صفحه را از میان‌برهای زیر باز کنید، یا یکی از زبانه‌های باز ویرایشگر را برگزینید.

نکته: Ctrl+Shift+P پالت فرمان را باز می‌کند.</translation>
    </message>
    <message>
        <source>Open Welcome tab</source>
        <translation>باز کردن زبانهٔ خوش‌آمد</translation>
    </message>
    <message>
        <source>Open Settings tab</source>
        <translation>باز کردن زبانهٔ تنظیمات</translation>
    </message>
    <message>
        <source>Open About tab</source>
        <translation>باز کردن زبانهٔ درباره</translation>
    </message>
    <message>
        <source>Toggle Output panel</source>
        <translation>نمایش/پنهان کردن پنل خروجی</translation>
    </message>
</context>
<context>
    <name>BottomPanel</name>
    <message>
        <source>Panel</source>
        <translation>پنل</translation>
    </message>
    <message>
        <source>Problems</source>
        <translation>مشکلات</translation>
    </message>
    <message>
        <source>Output</source>
        <translation>خروجی</translation>
    </message>
    <message>
        <source>Logs</source>
        <translation>گزارش‌ها</translation>
    </message>
    <message>
        <source>Remote SSH</source>
        <translation>SSH راه دور</translation>
    </message>
    <message>
        <source>Close Panel</source>
        <translation>بستن پنل</translation>
    </message>
</context>
<context>
    <name>CommandPalette</name>
    <message>
        <source>New Window</source>
        <translation>پنجرهٔ تازه</translation>
    </message>
    <message>
        <source>File · Ctrl+Shift+N</source>
        <translation>فایل · Ctrl+Shift+N</translation>
    </message>
    <message>
        <source>Open Folder…</source>
        <translation>باز کردن پوشه…</translation>
    </message>
    <message>
        <source>File</source>
        <translation>فایل</translation>
    </message>
    <message>
        <source>Open Folder in New Window…</source>
        <translation>باز کردن پوشه در پنجرهٔ تازه…</translation>
    </message>
    <message>
        <source>Connect to Host…</source>
        <translation>اتصال به میزبان…</translation>
    </message>
    <message>
        <source>File · SSH</source>
        <translation>فایل · SSH</translation>
    </message>
    <message>
        <source>Connect to Host in New Window…</source>
        <translation>اتصال به میزبان در پنجرهٔ تازه…</translation>
    </message>
    <message>
        <source>Open Remote Folder…</source>
        <translation>باز کردن پوشهٔ راه دور…</translation>
    </message>
    <message>
        <source>Forward a Port…</source>
        <translation>هدایت یک درگاه…</translation>
    </message>
    <message>
        <source>SSH</source>
        <translation>SSH</translation>
    </message>
    <message>
        <source>Detect Listen Ports…</source>
        <translation>شناسایی درگاه‌های در حال شنود…</translation>
    </message>
    <message>
        <source>Kill Remote Host…</source>
        <translation>پایان دادن به میزبان راه دور…</translation>
    </message>
    <message>
        <source>Focus Agents</source>
        <translation>رفتن به عامل‌ها</translation>
    </message>
    <message>
        <source>AI · Ctrl+Shift+A</source>
        <translation>هوش مصنوعی · Ctrl+Shift+A</translation>
    </message>
    <message>
        <source>New Agent</source>
        <translation>عامل تازه</translation>
    </message>
    <message>
        <source>AI · Ctrl+Shift+L</source>
        <translation>هوش مصنوعی · Ctrl+Shift+L</translation>
    </message>
    <message>
        <source>Hide Agent Tab</source>
        <translation>پنهان کردن زبانهٔ عامل</translation>
    </message>
    <message>
        <source>AI · keeps the agent running</source>
        <translation>هوش مصنوعی · عامل در حال اجرا می‌ماند</translation>
    </message>
    <message>
        <source>Open Settings</source>
        <translation>باز کردن تنظیمات</translation>
    </message>
    <message>
        <source>Open Welcome</source>
        <translation>باز کردن خوش‌آمد</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>راهنما</translation>
    </message>
    <message>
        <source>Toggle Output Panel</source>
        <translation>نمایش/پنهان کردن پنل خروجی</translation>
    </message>
    <message>
        <source>View</source>
        <translation>نما</translation>
    </message>
    <message>
        <source>Toggle Primary Side Bar</source>
        <translation>نمایش/پنهان کردن نوار کناری اصلی</translation>
    </message>
    <message>
        <source>New Terminal</source>
        <translation>ترمینال تازه</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>ترمینال</translation>
    </message>
    <message>
        <source>Focus Terminal</source>
        <translation>رفتن به ترمینال</translation>
    </message>
    <message>
        <source>Hide Terminal Tab</source>
        <translation>پنهان کردن زبانهٔ ترمینال</translation>
    </message>
    <message>
        <source>Terminal · keeps process running</source>
        <translation>ترمینال · فرایند در حال اجرا می‌ماند</translation>
    </message>
    <message>
        <source>Kill Active Terminal</source>
        <translation>پایان دادن به ترمینال فعال</translation>
    </message>
    <message>
        <source>Focus Source Control</source>
        <translation>رفتن به کنترل نسخه</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>بازبینی</translation>
    </message>
    <message>
        <source>Find in Files</source>
        <translation>جستجو در فایل‌ها</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>جستجو</translation>
    </message>
    <message>
        <source>Focus Problems</source>
        <translation>رفتن به مشکلات</translation>
    </message>
    <message>
        <source>Git · Ctrl+Shift+G</source>
        <translation>Git · Ctrl+Shift+G</translation>
    </message>
    <message>
        <source>New File</source>
        <translation>فایل تازه</translation>
    </message>
    <message>
        <source>Explorer</source>
        <translation>کاوشگر</translation>
    </message>
    <message>
        <source>New Folder</source>
        <translation>پوشهٔ تازه</translation>
    </message>
    <message>
        <source>Reveal Active File in Explorer</source>
        <translation>نمایش فایل فعال در کاوشگر</translation>
    </message>
    <message>
        <source>Collapse Folders in Explorer</source>
        <translation>جمع کردن پوشه‌ها در کاوشگر</translation>
    </message>
    <message>
        <source>Close Editor</source>
        <translation>بستن ویرایشگر</translation>
    </message>
    <message>
        <source>File · Ctrl+W</source>
        <translation>فایل · Ctrl+W</translation>
    </message>
    <message>
        <source>Close Other Editors</source>
        <translation>بستن ویرایشگرهای دیگر</translation>
    </message>
    <message>
        <source>Close All Editors</source>
        <translation>بستن همهٔ ویرایشگرها</translation>
    </message>
    <message>
        <source>File · Ctrl+K Ctrl+W</source>
        <translation>فایل · Ctrl+K Ctrl+W</translation>
    </message>
    <message>
        <source>Reopen Closed Editor</source>
        <translation>بازگشایی ویرایشگر بسته‌شده</translation>
    </message>
    <message>
        <source>File · Ctrl+Shift+T</source>
        <translation>فایل · Ctrl+Shift+T</translation>
    </message>
    <message>
        <source>Split Editor Right</source>
        <translation>تقسیم ویرایشگر به راست</translation>
    </message>
    <message>
        <source>Split Editor Down</source>
        <translation>تقسیم ویرایشگر به پایین</translation>
    </message>
    <message>
        <source>Type to filter commands</source>
        <translation>برای پالایش فرمان‌ها بنویسید</translation>
    </message>
    <message>
        <source>Search commands…</source>
        <translation>جستجوی فرمان‌ها…</translation>
    </message>
    <message>
        <source>Commands</source>
        <translation>فرمان‌ها</translation>
    </message>
</context>
<context>
    <name>NotificationHub</name>
    <message>
        <source>Agent finished</source>
        <translation>کار عامل تمام شد</translation>
    </message>
    <message>
        <source>Vorlex warning</source>
        <translation>هشدار Vorlex</translation>
    </message>
</context>
<context>
    <name>ProblemsPanel</name>
    <message>
        <source>Problems</source>
        <translation>مشکلات</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>خطا</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>هشدار</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>اطلاعات</translation>
    </message>
    <message>
        <source>Hint</source>
        <translation>راهنمایی</translation>
    </message>
    <message>
        <source>Note</source>
        <translation>یادداشت</translation>
    </message>
    <message>
        <source>No problems reported for open files.</source>
        <translation>برای فایل‌های باز مشکلی گزارش نشده است.</translation>
    </message>
    <message>
        <source>No diagnostics yet.</source>
        <translation>هنوز عیب‌یابی‌ای نیست.</translation>
    </message>
</context>
<context>
    <name>TopBar</name>
    <message>
        <source>&amp;File</source>
        <translation>&amp;فایل</translation>
    </message>
    <message>
        <source>&amp;New Window</source>
        <translation>&amp;پنجرهٔ تازه</translation>
    </message>
    <message>
        <source>Open &amp;Folder...</source>
        <translation>باز کردن &amp;پوشه...</translation>
    </message>
    <message>
        <source>Open Folder in New &amp;Window...</source>
        <translation>باز کردن پوشه در پنجرهٔ &amp;تازه...</translation>
    </message>
    <message>
        <source>Connect to &amp;Host...</source>
        <translation>اتصال به &amp;میزبان...</translation>
    </message>
    <message>
        <source>Connect to Host in New Windo&amp;w...</source>
        <translation>اتصال به میزبان در پنجرهٔ تا&amp;زه...</translation>
    </message>
    <message>
        <source>Open &amp;Remote Folder...</source>
        <translation>باز کردن پوشهٔ &amp;راه دور...</translation>
    </message>
    <message>
        <source>Recent &amp;Workspaces</source>
        <translation>فضاهای &amp;کاری اخیر</translation>
    </message>
    <message>
        <source>&amp;Settings...</source>
        <translation>&amp;تنظیمات...</translation>
    </message>
    <message>
        <source>New &amp;Agent</source>
        <translation>&amp;عامل تازه</translation>
    </message>
    <message>
        <source>Command &amp;Palette...</source>
        <translation>پالت &amp;فرمان...</translation>
    </message>
    <message>
        <source>&amp;Close Editor</source>
        <translation>&amp;بستن ویرایشگر</translation>
    </message>
    <message>
        <source>Close &amp;All Editors</source>
        <translation>بستن &amp;همهٔ ویرایشگرها</translation>
    </message>
    <message>
        <source>&amp;Reopen Closed Editor</source>
        <translation>باز&amp;گشایی ویرایشگر بسته‌شده</translation>
    </message>
    <message>
        <source>Sign &amp;In...</source>
        <translation>&amp;ورود...</translation>
    </message>
    <message>
        <source>Create &amp;Account...</source>
        <translation>ساخت &amp;حساب...</translation>
    </message>
    <message>
        <source>Sign &amp;Out</source>
        <translation>خروج از ح&amp;ساب</translation>
    </message>
    <message>
        <source>E&amp;xit</source>
        <translation>&amp;خروج</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;ویرایش</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;ذخیره</translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation>&amp;برش</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;کپی</translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation>&amp;چسباندن</translation>
    </message>
    <message>
        <source>Select &amp;All</source>
        <translation>انتخاب &amp;همه</translation>
    </message>
    <message>
        <source>&amp;View</source>
        <translation>&amp;نما</translation>
    </message>
    <message>
        <source>&amp;Appearance</source>
        <translation>&amp;ظاهر</translation>
    </message>
    <message>
        <source>&amp;Primary Side Bar</source>
        <translation>نوار کناری &amp;اصلی</translation>
    </message>
    <message>
        <source>&amp;Auxiliary Panel</source>
        <translation>پنل &amp;کمکی</translation>
    </message>
    <message>
        <source>&amp;Output Panel</source>
        <translation>پنل &amp;خروجی</translation>
    </message>
    <message>
        <source>&amp;Status Bar</source>
        <translation>نوار &amp;وضعیت</translation>
    </message>
    <message>
        <source>&amp;Theme</source>
        <translation>&amp;پوسته</translation>
    </message>
    <message>
        <source>&amp;System</source>
        <translation>&amp;سیستم</translation>
    </message>
    <message>
        <source>&amp;Light</source>
        <translation>&amp;روشن</translation>
    </message>
    <message>
        <source>&amp;Dark</source>
        <translation>&amp;تیره</translation>
    </message>
    <message>
        <source>VS Code &amp;Light</source>
        <translation>VS Code ر&amp;وشن</translation>
    </message>
    <message>
        <source>VS Code D&amp;ark</source>
        <translation>VS Code تی&amp;ره</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;راهنما</translation>
    </message>
    <message>
        <source>&amp;About Vorlex</source>
        <translation>&amp;دربارهٔ Vorlex</translation>
    </message>
    <message>
        <source>Check for &amp;Updates...</source>
        <translation>بررسی &amp;به‌روزرسانی‌ها...</translation>
    </message>
    <message>
        <source>Minimize</source>
        <translation>کوچک کردن</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>بازگردانی اندازه</translation>
    </message>
    <message>
        <source>Maximize</source>
        <translation>بزرگ کردن</translation>
    </message>
    <message>
        <source>SSH · %1</source>
        <translation>SSH · %1</translation>
    </message>
    <message>
        <source>No Recent Workspaces</source>
        <translation>فضای کاری اخیری نیست</translation>
    </message>
    <message>
        <source>Clear Recently Opened</source>
        <translation>پاک کردن موارد اخیر</translation>
    </message>
</context>
<context>
    <name>LspManager</name>
    <message>
        <source>LSP idle</source>
        <translation>سرورهای زبان بیکارند</translation>
    </message>
    <message>
        <source>Open a workspace to enable language diagnostics.</source>
        <translation>برای عیب‌یابی زبان یک فضای کاری باز کنید.</translation>
    </message>
    <message>
        <source>LSP stopped</source>
        <translation>سرورهای زبان متوقف شدند</translation>
    </message>
    <message>
        <source>Language servers are disabled in Settings.</source>
        <translation>سرورهای زبان در تنظیمات غیرفعال‌اند.</translation>
    </message>
    <message>
        <source>Language servers are disabled for git worktrees.</source>
        <translation>سرورهای زبان برای worktreeهای گیت غیرفعال‌اند.</translation>
    </message>
    <message>
        <source>Remote language servers are disabled (workspace cap is 0).</source>
        <translation>سرورهای زبان راه دور غیرفعال‌اند (سقف فضاهای کاری ۰ است).</translation>
    </message>
    <message>
        <source>Connecting to host language servers…</source>
        <translation>در حال اتصال به سرورهای زبان میزبان…</translation>
    </message>
    <message>
        <source>No language servers found on PATH (tried clangd, pyright-langserver). Install them to enable Problems diagnostics.</source>
        <translation>هیچ سرور زبانی در PATH پیدا نشد (clangd و pyright-langserver امتحان شدند). برای عیب‌یابی در «مشکلات» آن‌ها را نصب کنید.</translation>
    </message>
    <message>
        <source>Starting %1 (missing: %2)…</source>
        <translation>در حال راه‌اندازی %1 (پیدا نشد: %2)…</translation>
    </message>
    <message>
        <source>Starting %1…</source>
        <translation>در حال راه‌اندازی %1…</translation>
    </message>
    <message>
        <source>Starting language servers…</source>
        <translation>در حال راه‌اندازی سرورهای زبان…</translation>
    </message>
    <message>
        <source>LSP ready: %1</source>
        <translation>سرورهای زبان آماده‌اند: %1</translation>
    </message>
    <message>
        <source> (%1 was restarted once: %2)</source>
        <translation> (%1 یک بار دوباره راه‌اندازی شد: %2)</translation>
    </message>
    <message>
        <source>%1 failed again and is not restarted: %2</source>
        <translation>%1 دوباره از کار افتاد و دوباره راه‌اندازی نمی‌شود: %2</translation>
    </message>
    <message>
        <source>%1 failed: %2 Restarting it once.</source>
        <translation>%1 از کار افتاد: %2 یک بار دوباره راه‌اندازی می‌شود.</translation>
    </message>
    <message>
        <source>Host language servers unreachable.</source>
        <translation>سرورهای زبان میزبان در دسترس نیستند.</translation>
    </message>
</context>
</TS>
