<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>GitAskpassDialog</name>
    <message>
        <source>SSH Authentication</source>
        <translation>احراز هویت SSH</translation>
    </message>
    <message>
        <source>Git Authentication</source>
        <translation>احراز هویت Git</translation>
    </message>
    <message>
        <source>SSH needs credentials</source>
        <translation>SSH به اطلاعات ورود نیاز دارد</translation>
    </message>
    <message>
        <source>Git needs credentials</source>
        <translation>Git به اطلاعات ورود نیاز دارد</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>گذرواژه</translation>
    </message>
    <message>
        <source>Password, passphrase, or verification code</source>
        <translation>گذرواژه، عبارت عبور یا کد تأیید</translation>
    </message>
    <message>
        <source>Password, token, or passphrase</source>
        <translation>گذرواژه، توکن یا عبارت عبور</translation>
    </message>
    <message>
        <source>Remember password for this host</source>
        <translation>به خاطر سپردن گذرواژه برای این میزبان</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>نام کاربری</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>ادامه</translation>
    </message>
</context>
<context>
    <name>GitCredentialDialog</name>
    <message>
        <source>Git Authentication</source>
        <translation>احراز هویت Git</translation>
    </message>
    <message>
        <source>SSH authentication failed</source>
        <translation>احراز هویت SSH شکست خورد</translation>
    </message>
    <message>
        <source>Git could not use your SSH key for %1.
Add the key to ssh-agent, confirm the passphrase, or switch the remote to HTTPS and use a personal access token.</source>
        <translation>Git نتوانست از کلید SSH شما برای %1 استفاده کند.
کلید را به ssh-agent بیفزایید، عبارت عبور را تأیید کنید، یا ریموت را به HTTPS تغییر دهید و از توکن دسترسی شخصی استفاده کنید.</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Sign in to Git remote</source>
        <translation>ورود به ریموت Git</translation>
    </message>
    <message>
        <source>the remote</source>
        <translation>ریموت</translation>
    </message>
    <message>
        <source>Push and pull to %1 need credentials.
GitHub, GitLab, and Azure DevOps expect a personal access token as the password.</source>
        <translation>پوش و پول با %1 به اطلاعات ورود نیاز دارد.
GitHub، GitLab و Azure DevOps به جای گذرواژه توکن دسترسی شخصی می‌خواهند.</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>نام کاربری</translation>
    </message>
    <message>
        <source>Username or email</source>
        <translation>نام کاربری یا ایمیل</translation>
    </message>
    <message>
        <source>Password or token</source>
        <translation>گذرواژه یا توکن</translation>
    </message>
    <message>
        <source>Password or personal access token</source>
        <translation>گذرواژه یا توکن دسترسی شخصی</translation>
    </message>
    <message>
        <source>Remember with Git credential helper</source>
        <translation>به خاطر سپردن با Git credential helper</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>ورود</translation>
    </message>
</context>
<context>
    <name>TextDiff</name>
    <message>
        <source>No textual differences.</source>
        <translation>تفاوت متنی وجود ندارد.</translation>
    </message>
    <message>
        <source>Binary files differ.</source>
        <translation>فایل‌های دودویی متفاوت‌اند.</translation>
    </message>
</context>
<context>
    <name>GitService</name>
    <message>
        <source>Committed.</source>
        <translation>کامیت شد.</translation>
    </message>
    <message>
        <source>Amended last commit.</source>
        <translation>آخرین کامیت اصلاح شد.</translation>
    </message>
    <message numerus="yes">
        <source>Staged %n file(s).</source>
        <translation>
            <numerusform>%n فایل استیج شد.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Unstaged %n file(s).</source>
        <translation>
            <numerusform>%n فایل از استیج خارج شد.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Discarded %n file(s).</source>
        <translation>
            <numerusform>تغییرات %n فایل دور ریخته شد.</numerusform>
        </translation>
    </message>
    <message>
        <source>There are no changes to commit.</source>
        <translation>تغییری برای کامیت وجود ندارد.</translation>
    </message>
    <message>
        <source>There is no commit to amend.</source>
        <translation>کامیتی برای اصلاح وجود ندارد.</translation>
    </message>
    <message>
        <source>Enter a commit message.</source>
        <translation>پیام کامیت را وارد کنید.</translation>
    </message>
    <message>
        <source>Resolve merge conflicts before committing.</source>
        <translation>پیش از کامیت، تداخل‌های ادغام را برطرف کنید.</translation>
    </message>
    <message>
        <source>Commit failed.</source>
        <translation>کامیت انجام نشد.</translation>
    </message>
    <message>
        <source>%1 is not a valid branch name.</source>
        <translation>%1 نام معتبری برای شاخه نیست.</translation>
    </message>
    <message>
        <source>Enter a branch name.</source>
        <translation>نام شاخه را وارد کنید.</translation>
    </message>
    <message>
        <source>Checked out %1.</source>
        <translation>به %1 رفتید.</translation>
    </message>
    <message>
        <source>Created branch %1.</source>
        <translation>شاخهٔ %1 ساخته شد.</translation>
    </message>
    <message>
        <source>Staged all changes.</source>
        <translation>همهٔ تغییرات استیج شد.</translation>
    </message>
    <message>
        <source>Unstaged all files.</source>
        <translation>همهٔ فایل‌ها از استیج خارج شدند.</translation>
    </message>
    <message>
        <source>Pull completed.</source>
        <translation>پول انجام شد.</translation>
    </message>
    <message>
        <source>Push completed.</source>
        <translation>پوش انجام شد.</translation>
    </message>
    <message>
        <source>Fetch completed.</source>
        <translation>فچ انجام شد.</translation>
    </message>
    <message>
        <source>Synced with remote.</source>
        <translation>با مخزن دور همگام شد.</translation>
    </message>
    <message>
        <source>Stashed working tree.</source>
        <translation>درخت کاری استش شد.</translation>
    </message>
    <message>
        <source>Applied latest stash.</source>
        <translation>آخرین استش اعمال شد.</translation>
    </message>
    <message>
        <source>git command failed.</source>
        <translation>فرمان git انجام نشد.</translation>
    </message>
</context>
<context>
    <name>SourceControlWidget</name>
    <message>
        <source>Enter a commit message to amend.</source>
        <translation>برای اصلاح، پیام کامیت را وارد کنید.</translation>
    </message>
    <message>
        <source>Amend Last Commit</source>
        <translation>اصلاح آخرین کامیت</translation>
    </message>
    <message>
        <source>The last commit was already pushed. Amend it anyway?</source>
        <translation>آخرین کامیت پیش‌تر پوش شده است. با این حال اصلاح شود؟</translation>
    </message>
    <message>
        <source>Undo Last Commit</source>
        <translation>برگرداندن آخرین کامیت</translation>
    </message>
    <message>
        <source>The last commit was already pushed. Undo it anyway? The commit will stay on the remote until you force-push.</source>
        <translation>آخرین کامیت پیش‌تر پوش شده است. با این حال برگردانده شود؟ این کامیت تا زمانی که force-push نکنید روی ریموت می‌ماند.</translation>
    </message>
    <message>
        <source>Local</source>
        <translation>محلی</translation>
    </message>
    <message>
        <source>Remote</source>
        <translation>ریموت</translation>
    </message>
    <message>
        <source>Create Branch…</source>
        <translation>ساخت شاخه…</translation>
    </message>
    <message>
        <source>Checkout</source>
        <translation>رفتن به شاخه</translation>
    </message>
    <message>
        <source>Your working tree has uncommitted changes. Checkout %1 anyway?</source>
        <translation>درخت کاری شما تغییرات کامیت‌نشده دارد. با این حال به %1 بروید؟</translation>
    </message>
    <message>
        <source>Create Branch</source>
        <translation>ساخت شاخه</translation>
    </message>
    <message>
        <source>Branch name</source>
        <translation>نام شاخه</translation>
    </message>
    <message>
        <source>Create Worktree</source>
        <translation>ساخت worktree</translation>
    </message>
    <message>
        <source>Worktree directory</source>
        <translation>پوشهٔ worktree</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>تازه‌سازی</translation>
    </message>
    <message>
        <source>Sync Changes</source>
        <translation>همگام‌سازی تغییرات</translation>
    </message>
    <message>
        <source>Fetch</source>
        <translation>فچ</translation>
    </message>
    <message>
        <source>Pull</source>
        <translation>پول</translation>
    </message>
    <message>
        <source>Push</source>
        <translation>پوش</translation>
    </message>
    <message>
        <source>Publish Branch</source>
        <translation>انتشار شاخه</translation>
    </message>
    <message>
        <source>Stash All</source>
        <translation>استش همه</translation>
    </message>
    <message>
        <source>Pop Latest Stash</source>
        <translation>بازیابی آخرین استش</translation>
    </message>
    <message>
        <source>Create Worktree…</source>
        <translation>ساخت worktree…</translation>
    </message>
    <message>
        <source>Open Pull Request</source>
        <translation>باز کردن Pull Request</translation>
    </message>
    <message>
        <source>Initialize Repository</source>
        <translation>ایجاد مخزن</translation>
    </message>
    <message>
        <source>Pull Request</source>
        <translation>Pull Request</translation>
    </message>
    <message>
        <source>This repository has no remote URL.</source>
        <translation>این مخزن نشانی ریموت ندارد.</translation>
    </message>
    <message>
        <source>The remote of this repository has no web address.</source>
        <translation>ریموت این مخزن نشانی وب ندارد.</translation>
    </message>
    <message>
        <source>from %1</source>
        <translation>از %1</translation>
    </message>
    <message>
        <source>to %1</source>
        <translation>به %1</translation>
    </message>
    <message>
        <source>Copy Commit ID</source>
        <translation>کپی شناسهٔ کامیت</translation>
    </message>
    <message>
        <source>Copy Message</source>
        <translation>کپی پیام</translation>
    </message>
    <message>
        <source>View Commit</source>
        <translation>دیدن کامیت</translation>
    </message>
    <message>
        <source>Commit %1</source>
        <translation>کامیت %1</translation>
    </message>
    <message>
        <source>Unable to load commit.</source>
        <translation>بارگذاری کامیت ممکن نشد.</translation>
    </message>
    <message>
        <source>No textual differences.</source>
        <translation>تفاوت متنی وجود ندارد.</translation>
    </message>
    <message>
        <source>No changes left in this file.</source>
        <translation>در این پرونده تغییری باقی نمانده است.</translation>
    </message>
    <message>
        <source>Unable to load diff.</source>
        <translation>بارگذاری تفاوت‌ها ممکن نشد.</translation>
    </message>
    <message>
        <source>Discard changes</source>
        <translation>دور انداختن تغییرات</translation>
    </message>
    <message>
        <source>Discard changes in %1? This cannot be undone.</source>
        <translation>تغییرات %1 دور انداخته شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <source>Source Control</source>
        <translation>کنترل نسخه</translation>
    </message>
    <message>
        <source>More actions…</source>
        <translation>کنش‌های بیشتر…</translation>
    </message>
    <message>
        <source>Message (Ctrl+Enter to commit)</source>
        <translation>پیام (Ctrl+Enter برای کامیت)</translation>
    </message>
    <message>
        <source>Commit</source>
        <translation>کامیت</translation>
    </message>
    <message>
        <source>Stage all unstaged files if needed, then commit (Ctrl+Enter)</source>
        <translation>در صورت نیاز همهٔ فایل‌های استیج‌نشده را استیج کن، سپس کامیت کن (Ctrl+Enter)</translation>
    </message>
    <message>
        <source>Commit options</source>
        <translation>گزینه‌های کامیت</translation>
    </message>
    <message>
        <source>Select or create a branch</source>
        <translation>انتخاب یا ساخت شاخه</translation>
    </message>
    <message>
        <source>Publish</source>
        <translation>انتشار</translation>
    </message>
    <message>
        <source>Publish Branch to %1</source>
        <translation>انتشار شاخه در %1</translation>
    </message>
    <message>
        <source>This branch has no remote. Publish to send it to %1.</source>
        <translation>این شاخه ریموت ندارد. برای فرستادن آن به %1 منتشرش کنید.</translation>
    </message>
    <message>
        <source>↓ %1 from %2   ·   ↑ %3 to %4</source>
        <translation>↓ %1 از %2   ·   ↑ %3 به %4</translation>
    </message>
    <message numerus="yes">
        <source>%n incoming</source>
        <translation>
            <numerusform>%n ورودی</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n outgoing</source>
        <translation>
            <numerusform>%n خروجی</numerusform>
        </translation>
    </message>
    <message>
        <source>Sync</source>
        <translation>همگام‌سازی</translation>
    </message>
    <message numerus="yes">
        <source>Pull %n commit(s) from %1</source>
        <translation>
            <numerusform>پول %n کامیت از %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Push %n commit(s) to %1</source>
        <translation>
            <numerusform>پوش %n کامیت به %1</numerusform>
        </translation>
    </message>
    <message>
        <source>Open a folder on the remote host to use source control.</source>
        <translation>برای استفاده از کنترل نسخه پوشه‌ای را روی میزبان راه دور باز کنید.</translation>
    </message>
    <message>
        <source>Open a folder to use source control.</source>
        <translation>برای استفاده از کنترل نسخه یک پوشه باز کنید.</translation>
    </message>
    <message>
        <source>Open Remote Folder…</source>
        <translation>باز کردن پوشهٔ راه دور…</translation>
    </message>
    <message>
        <source>Open Folder…</source>
        <translation>باز کردن پوشه…</translation>
    </message>
    <message>
        <source>Git was not found on PATH. Install Git and restart Vorlex.</source>
        <translation>Git در PATH پیدا نشد. Git را نصب کنید و Vorlex را دوباره اجرا کنید.</translation>
    </message>
    <message>
        <source>This folder is not a Git repository.</source>
        <translation>این پوشه مخزن Git نیست.</translation>
    </message>
    <message>
        <source>You have no pending changes.</source>
        <translation>تغییر معلقی ندارید.</translation>
    </message>
    <message>
        <source>Refreshing…</source>
        <translation>در حال تازه‌سازی…</translation>
    </message>
    <message>
        <source>No workspace</source>
        <translation>بدون فضای کاری</translation>
    </message>
    <message>
        <source>Git unavailable</source>
        <translation>Git در دسترس نیست</translation>
    </message>
    <message>
        <source>Not a repository</source>
        <translation>مخزن نیست</translation>
    </message>
    <message>
        <source>Commit All</source>
        <translation>کامیت همه</translation>
    </message>
    <message>
        <source>Agent changes</source>
        <translation>تغییرات عامل</translation>
    </message>
    <message>
        <source>Accept all</source>
        <translation>پذیرش همه</translation>
    </message>
    <message>
        <source>Reject all</source>
        <translation>رد همه</translation>
    </message>
    <message>
        <source>Merge changes</source>
        <translation>تغییرات ادغام</translation>
    </message>
    <message>
        <source>Incoming</source>
        <translation>ورودی</translation>
    </message>
    <message>
        <source>Outgoing</source>
        <translation>خروجی</translation>
    </message>
    <message numerus="yes">
        <source>+%n more staged file(s) not shown.</source>
        <translation>
            <numerusform>+%n فایل استیج‌شدهٔ دیگر نشان داده نشده است.</numerusform>
        </translation>
    </message>
    <message>
        <source>Staged changes</source>
        <translation>تغییرات استیج‌شده</translation>
    </message>
    <message>
        <source>Unstage all</source>
        <translation>خروج همه از استیج</translation>
    </message>
    <message numerus="yes">
        <source>+%n more file(s) not shown — narrow the working tree or stage in batches.</source>
        <translation>
            <numerusform>+%n فایل دیگر نشان داده نشده است — درخت کاری را محدودتر کنید یا دسته‌دسته استیج کنید.</numerusform>
        </translation>
    </message>
    <message>
        <source>Changes</source>
        <translation>تغییرات</translation>
    </message>
    <message>
        <source>Stage all</source>
        <translation>استیج همه</translation>
    </message>
    <message>
        <source>History</source>
        <translation>تاریخچه</translation>
    </message>
    <message>
        <source>Unstage</source>
        <translation>خروج از استیج</translation>
    </message>
    <message>
        <source>Stage</source>
        <translation>استیج</translation>
    </message>
    <message>
        <source>Open Diff</source>
        <translation>باز کردن تفاوت‌ها</translation>
    </message>
    <message>
        <source>Open File</source>
        <translation>باز کردن فایل</translation>
    </message>
    <message>
        <source>Discard Changes…</source>
        <translation>دور انداختن تغییرات…</translation>
    </message>
    <message>
        <source>Add to .gitignore</source>
        <translation>افزودن به .gitignore</translation>
    </message>
    <message>
        <source>Accept (write to disk)</source>
        <translation>پذیرش (نوشتن روی دیسک)</translation>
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
        <source>Accept</source>
        <translation>پذیرش</translation>
    </message>
    <message>
        <source>Discard every pending agent change?</source>
        <translation>همهٔ تغییرات معلق عامل دور انداخته شود؟</translation>
    </message>
    <message>
        <source>Commit &amp;&amp; Push</source>
        <translation>کامیت و پوش</translation>
    </message>
    <message>
        <source>Not shown: the diff of a new folder reads its first %1 KiB only.</source>
        <translation>نشان داده نشد: تفاوت یک پوشهٔ تازه فقط %1 کیلوبایت نخست آن را می‌خواند.</translation>
    </message>
    <message>
        <source>Cut: the diff of a new folder reads its first %1 KiB only.</source>
        <translation>بریده شد: تفاوت یک پوشهٔ تازه فقط %1 کیلوبایت نخست آن را می‌خواند.</translation>
    </message>
    <message>
        <source>Not read: %1</source>
        <translation>خوانده نشد: %1</translation>
    </message>
</context>
</TS>
