<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>DesktopWords</name>
    <message>
        <source>Recycle Bin</source>
        <translation>سطل بازیافت</translation>
    </message>
    <message>
        <source>Trash</source>
        <translation>سطل زباله</translation>
    </message>
    <message>
        <source>File Explorer</source>
        <translation>مدیر پرونده</translation>
    </message>
    <message>
        <source>Finder</source>
        <translation>Finder</translation>
    </message>
    <message>
        <source>File Manager</source>
        <translation>مدیر پرونده</translation>
    </message>
</context>
<context>
    <name>FileExplorerWidget</name>
    <message>
        <source>No workspace is open.</source>
        <translation>هیچ فضای کاری باز نیست.</translation>
    </message>
    <message>
        <source>Only regular files and folders can be copied in: %1</source>
        <translation>تنها پرونده‌ها و پوشه‌های معمولی را می‌توان به درون کپی کرد: %1</translation>
    </message>
    <message>
        <source>Explorer</source>
        <translation>کاوشگر</translation>
    </message>
    <message>
        <source>New File</source>
        <translation>پروندهٔ تازه</translation>
    </message>
    <message>
        <source>New Folder</source>
        <translation>پوشهٔ تازه</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>تازه‌سازی</translation>
    </message>
    <message>
        <source>Collapse Folders</source>
        <translation>بستن پوشه‌ها</translation>
    </message>
    <message>
        <source>Show hidden and excluded files</source>
        <translation>نمایش پرونده‌های پنهان و کنارگذاشته</translation>
    </message>
    <message>
        <source>Recent</source>
        <translation>اخیر</translation>
    </message>
    <message>
        <source>Filter files…</source>
        <translation>پالایش پرونده‌ها…</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>نام</translation>
    </message>
    <message>
        <source>SSH host</source>
        <translation>میزبان SSH</translation>
    </message>
    <message>
        <source>Open…</source>
        <translation>باز کردن…</translation>
    </message>
    <message>
        <source>Connected to %1. Open a folder on the remote host. Local disks stay closed until you disconnect.</source>
        <translation>به %1 وصل هستید. پوشه‌ای را روی میزبان دوردست باز کنید. تا قطع اتصال، دیسک‌های محلی بسته می‌مانند.</translation>
    </message>
    <message>
        <source>Open Remote Folder…</source>
        <translation>باز کردن پوشهٔ دوردست…</translation>
    </message>
    <message>
        <source>Open a different folder on the remote host</source>
        <translation>باز کردن پوشه‌ای دیگر روی میزبان دوردست</translation>
    </message>
    <message>
        <source>Open a folder to browse files in the workspace.</source>
        <translation>برای دیدن پرونده‌های فضای کار، پوشه‌ای را باز کنید.</translation>
    </message>
    <message>
        <source>Open Folder…</source>
        <translation>باز کردن پوشه…</translation>
    </message>
    <message>
        <source>Open a different folder</source>
        <translation>باز کردن پوشه‌ای دیگر</translation>
    </message>
    <message>
        <source>New folder in %1</source>
        <translation>پوشهٔ تازه در %1</translation>
    </message>
    <message>
        <source>New file in %1</source>
        <translation>پروندهٔ تازه در %1</translation>
    </message>
    <message>
        <source>Enter a valid name without path separators.</source>
        <translation>نامی درست و بدون جداکنندهٔ مسیر وارد کنید.</translation>
    </message>
    <message>
        <source>Permanently delete “%1”? This cannot be undone.</source>
        <translation>«%1» برای همیشه حذف شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <source>Move “%1” to the %2?</source>
        <translation>«%1» به %2 برود؟</translation>
    </message>
    <message>
        <source>Permanently delete %1 items? This cannot be undone.</source>
        <translation>%1 مورد برای همیشه حذف شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <source>Move %1 items to the %2?</source>
        <translation>%1 مورد به %2 برود؟</translation>
    </message>
    <message>
        <source>Delete Permanently</source>
        <translation>حذف همیشگی</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Duplicate</source>
        <translation>رونوشت</translation>
    </message>
    <message>
        <source>Cut</source>
        <translation>برش</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>کپی شد</translation>
    </message>
    <message>
        <source>%1 %2 — Ctrl+V to paste · Esc to clear</source>
        <translation>%1 %2 — Ctrl+V برای چسباندن · Esc برای پاک کردن</translation>
    </message>
    <message>
        <source>%1 %2 items — Ctrl+V to paste · Esc to clear</source>
        <translation>%1 %2 مورد — Ctrl+V برای چسباندن · Esc برای پاک کردن</translation>
    </message>
    <message>
        <source>Move</source>
        <translation>جابه‌جایی</translation>
    </message>
    <message>
        <source>Paste</source>
        <translation>چسباندن</translation>
    </message>
    <message>
        <source>Drop</source>
        <translation>رها کردن</translation>
    </message>
    <message>
        <source>Cannot drop local files into a remote folder. Copy on the host instead.</source>
        <translation>پرونده‌های محلی را نمی‌توان در پوشهٔ دوردست رها کرد. به‌جای آن روی میزبان کپی کنید.</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>کپی</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Open Externally</source>
        <translation>باز کردن با برنامهٔ دیگر</translation>
    </message>
    <message>
        <source>Reveal in %1</source>
        <translation>نمایش در %1</translation>
    </message>
    <message>
        <source>Open in Integrated Terminal</source>
        <translation>باز کردن در پایانهٔ داخلی</translation>
    </message>
    <message>
        <source>Copy Path</source>
        <translation>کپی مسیر</translation>
    </message>
    <message>
        <source>Copy Relative Path</source>
        <translation>کپی مسیر نسبی</translation>
    </message>
    <message>
        <source>Rename</source>
        <translation>تغییر نام</translation>
    </message>
    <message>
        <source>Add @file to Agent</source>
        <translation>افزودن ‎@file‎ به عامل</translation>
    </message>
    <message>
        <source>Add to .gitignore</source>
        <translation>افزودن به ‎.gitignore‎</translation>
    </message>
</context>
<context>
    <name>FindInFilesWidget</name>
    <message>
        <source>Search</source>
        <translation>جستجو</translation>
    </message>
    <message>
        <source>Replace</source>
        <translation>جایگزینی</translation>
    </message>
    <message>
        <source>Replace all</source>
        <translation>جایگزینی همه</translation>
    </message>
    <message>
        <source>Match case</source>
        <translation>تطبیق بزرگی و کوچکی حروف</translation>
    </message>
    <message>
        <source>Use regular expression</source>
        <translation>استفاده از عبارت منظم</translation>
    </message>
    <message>
        <source>Toggle replace</source>
        <translation>نمایش یا پنهان کردن جایگزینی</translation>
    </message>
    <message>
        <source>Open a folder, then search. Press Enter to run.</source>
        <translation>پوشه‌ای باز کنید، سپس جستجو کنید. برای اجرا Enter را بزنید.</translation>
    </message>
    <message>
        <source>Enter a search pattern.</source>
        <translation>الگوی جستجو را وارد کنید.</translation>
    </message>
    <message>
        <source>Enter at least 2 characters.</source>
        <translation>دست‌کم ۲ نویسه وارد کنید.</translation>
    </message>
    <message>
        <source>Invalid regex: %1</source>
        <translation>عبارت منظم نادرست: %1</translation>
    </message>
    <message>
        <source>No workspace open.</source>
        <translation>هیچ فضای کاری باز نیست.</translation>
    </message>
    <message>
        <source>Searching…</source>
        <translation>در حال جستجو…</translation>
    </message>
    <message>
        <source>Search failed.</source>
        <translation>جستجو ناموفق بود.</translation>
    </message>
    <message>
        <source>%1 — %2</source>
        <translation>%1 — %2</translation>
    </message>
    <message numerus="yes">
        <source>%n results in %1</source>
        <translation>
            <numerusform>%n نتیجه در %1</numerusform>
        </translation>
    </message>
    <message>
        <source>(only the first %1 shown)</source>
        <translation>(تنها %1 مورد نخست نمایش داده شده)</translation>
    </message>
    <message>
        <source>Preparing replace…</source>
        <translation>در حال آماده‌سازی جایگزینی…</translation>
    </message>
    <message>
        <source>No matches to replace.</source>
        <translation>موردی برای جایگزینی نیست.</translation>
    </message>
    <message numerus="yes">
        <source>Replace in up to %n file(s) (%1)?
This writes to disk and queues Changes.</source>
        <translation>
            <numerusform>جایگزینی در حداکثر %n پرونده (%1)؟
این کار روی دیسک می‌نویسد و تغییرات را در صف می‌گذارد.</numerusform>
        </translation>
    </message>
    <message>
        <source>The list stopped at %1 matches; every occurrence in the listed files is replaced, files beyond the list are not.</source>
        <translation>فهرست در %1 مورد متوقف شد؛ همهٔ موارد در پرونده‌های فهرست‌شده جایگزین می‌شوند، پرونده‌های بیرون از فهرست نه.</translation>
    </message>
    <message>
        <source>Replacing…</source>
        <translation>در حال جایگزینی…</translation>
    </message>
    <message>
        <source>The workspace changed; search again before replacing.</source>
        <translation>فضای کار تغییر کرد؛ پیش از جایگزینی دوباره جستجو کنید.</translation>
    </message>
    <message>
        <source>File backend missing.</source>
        <translation>پشتیبان پرونده در دسترس نیست.</translation>
    </message>
    <message numerus="yes">
        <source>Replaced %n occurrence(s) in %1%2</source>
        <translation>
            <numerusform>%n مورد در %1 جایگزین شد%2</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source> (%n errors)</source>
        <translation>
            <numerusform> (%n خطا)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n files</source>
        <translation>
            <numerusform>%n پرونده</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n listed matches</source>
        <translation>
            <numerusform>%n مورد فهرست‌شده</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n پرونده</numerusform>
        </translation>
    </message>
    <message>
        <source>Search results</source>
        <translation>نتایج جستجو</translation>
    </message>
</context>
<context>
    <name>ExplorerFileModel</name>
    <message>
        <source>Cannot rename “%1”: a name cannot be blank.</source>
        <translation>نام «%1» تغییر نکرد: نام نمی‌تواند خالی باشد.</translation>
    </message>
    <message>
        <source>Cannot rename “%1” to “%2”: a name cannot hold / or \. To move it, drag it to another folder.</source>
        <translation>نام «%1» به «%2» تغییر نکرد: نام نمی‌تواند / یا \ داشته باشد. برای جابه‌جایی، آن را به پوشهٔ دیگری بکشید.</translation>
    </message>
    <message>
        <source>Cannot rename “%1” to “%2”: %3</source>
        <translation>نام «%1» به «%2» تغییر نکرد: %3</translation>
    </message>
</context>
</TS>
