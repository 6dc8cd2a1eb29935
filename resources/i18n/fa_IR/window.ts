<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>MainWindow</name>
    <message>
        <source>API base URL set to %1</source>
        <translation>نشانی پایهٔ API روی %1 تنظیم شد</translation>
    </message>
    <message>
        <source>This workspace&apos;s MCP configuration starts these programs and connects to these addresses:</source>
        <translation>پیکربندی MCP این فضای کاری این برنامه‌ها را اجرا می‌کند و به این نشانی‌ها وصل می‌شود:</translation>
    </message>
    <message>
        <source>This workspace&apos;s hooks file runs these commands around agent tool calls:</source>
        <translation>فایل هوک‌های این فضای کاری این فرمان‌ها را پیش و پس از ابزارهای عامل اجرا می‌کند:</translation>
    </message>
    <message>
        <source>  (none)</source>
        <translation>  (هیچ)</translation>
    </message>
    <message>
        <source>%1

%2

%3

Run them? Only allow this if you trust this folder.</source>
        <translation>%1

%2

%3

اجرا شوند؟ فقط اگر به این پوشه اعتماد دارید اجازه دهید.</translation>
    </message>
    <message>
        <source>Approve workspace MCP servers</source>
        <translation>تأیید سرورهای MCP فضای کاری</translation>
    </message>
    <message>
        <source>Approve workspace hooks</source>
        <translation>تأیید هوک‌های فضای کاری</translation>
    </message>
    <message>
        <source>%1 changed before it was approved; it stays off.</source>
        <translation>%1 پیش از تأیید تغییر کرد؛ خاموش می‌ماند.</translation>
    </message>
    <message>
        <source>Toggle Primary Side Bar</source>
        <translation>نمایش یا پنهان کردن نوار کناری اصلی</translation>
    </message>
    <message>
        <source>Toggle Auxiliary Panel</source>
        <translation>نمایش یا پنهان کردن پنل کمکی</translation>
    </message>
    <message>
        <source>Could not start a terminal.</source>
        <translation>ترمینال آغاز نشد.</translation>
    </message>
    <message>
        <source>Authentication</source>
        <translation>احراز هویت</translation>
    </message>
    <message>
        <source>Your session expired. Sign in again to keep using cloud models.</source>
        <translation>نشست شما منقضی شد. برای ادامهٔ استفاده از مدل‌های ابری دوباره وارد شوید.</translation>
    </message>
    <message>
        <source>Connect to Host</source>
        <translation>اتصال به میزبان</translation>
    </message>
    <message>
        <source>A connection is already in progress.</source>
        <translation>یک اتصال در حال انجام است.</translation>
    </message>
    <message>
        <source>Enter a host alias or user@host:port.</source>
        <translation>نام مستعار میزبان یا user@host:port را وارد کنید.</translation>
    </message>
    <message>
        <source>OpenSSH client (ssh) was not found. Install system OpenSSH and try again.</source>
        <translation>کلاینت OpenSSH (ssh) پیدا نشد. OpenSSH سیستم را نصب کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>Unknown SSH host</source>
        <translation>میزبان SSH ناشناخته</translation>
    </message>
    <message>
        <source>The authenticity of these SSH hosts cannot be established because they are not in known_hosts:

%1

Connect and add the host keys? Changed keys are never overwritten.</source>
        <translation>اصالت این میزبان‌های SSH تأیید نمی‌شود چون در known_hosts نیستند:

%1

وصل شویم و کلیدهای میزبان افزوده شوند؟ کلیدهای تغییرکرده هرگز بازنویسی نمی‌شوند.</translation>
    </message>
    <message>
        <source>Authenticated to %1</source>
        <translation>احراز هویت در %1 انجام شد</translation>
    </message>
    <message>
        <source>Reached through jump host: %1</source>
        <translation>از راه میزبان واسط: %1</translation>
    </message>
    <message>
        <source>Remote host identification has changed. The stored host key was not overwritten.

%1</source>
        <translation>شناسهٔ میزبان دور تغییر کرده است. کلید ذخیره‌شدهٔ میزبان بازنویسی نشد.

%1</translation>
    </message>
    <message>
        <source>SSH authentication failed. Enter the password again.</source>
        <translation>احراز هویت SSH ناموفق بود. گذرواژه را دوباره وارد کنید.</translation>
    </message>
    <message>
        <source>Reusing the Vorlex host already running on the server…</source>
        <translation>استفاده از میزبان Vorlex که روی سرور در حال اجراست…</translation>
    </message>
    <message>
        <source>Updated remote Vorlex host to client version %1…</source>
        <translation>میزبان Vorlex دور به نسخهٔ کلاینت %1 به‌روز شد…</translation>
    </message>
    <message>
        <source>Opening SSH tunnel to the host Local API…</source>
        <translation>باز کردن تونل SSH به API محلی میزبان…</translation>
    </message>
    <message>
        <source>Opening SSH tunnel…</source>
        <translation>باز کردن تونل SSH…</translation>
    </message>
    <message>
        <source>Host install failed: %1</source>
        <translation>نصب میزبان ناموفق بود: %1</translation>
    </message>
    <message>
        <source>SSH authenticated, but Vorlex host could not be installed or started.

%1</source>
        <translation>احراز هویت SSH انجام شد، اما میزبان Vorlex نصب یا اجرا نشد.

%1</translation>
    </message>
    <message>
        <source>Reconnected to the Vorlex host.</source>
        <translation>دوباره به میزبان Vorlex وصل شد.</translation>
    </message>
    <message>
        <source>The remote Vorlex host is gone. Connecting to the host running there now…</source>
        <translation>میزبان راه‌دور Vorlex دیگر در دسترس نیست. در حال اتصال به میزبانی که اکنون آنجا اجرا می‌شود…</translation>
    </message>
    <message>
        <source>Reconnecting to the remote host…</source>
        <translation>در حال اتصال دوباره به میزبان راه‌دور…</translation>
    </message>
    <message>
        <source>Connected. Use Open Remote Folder to pick a directory on the host.</source>
        <translation>وصل شد. با «باز کردن پوشهٔ دور» پوشه‌ای روی میزبان برگزینید.</translation>
    </message>
    <message>
        <source>Tunnel failed: %1</source>
        <translation>تونل ناموفق بود: %1</translation>
    </message>
    <message>
        <source>Host rejected the connection token. Starting a new host process…</source>
        <translation>میزبان توکن اتصال را نپذیرفت. آغاز یک فرایند تازهٔ میزبان…</translation>
    </message>
    <message>
        <source>Open Remote Folder</source>
        <translation>باز کردن پوشهٔ دور</translation>
    </message>
    <message>
        <source>Connect to an SSH host first, then pick a folder on that machine.

Connect now?</source>
        <translation>نخست به یک میزبان SSH وصل شوید، سپس پوشه‌ای روی آن ماشین برگزینید.

اکنون وصل شویم؟</translation>
    </message>
    <message>
        <source>Vorlex host is still installing. Watch the Remote SSH panel.</source>
        <translation>میزبان Vorlex هنوز در حال نصب است. پنل SSH دور را دنبال کنید.</translation>
    </message>
    <message>
        <source>The remote Vorlex host is not ready. Reconnect to the host and check Remote SSH.</source>
        <translation>میزبان دور Vorlex آماده نیست. دوباره به میزبان وصل شوید و SSH دور را بررسی کنید.</translation>
    </message>
    <message>
        <source>Opening remote folder…</source>
        <translation>باز کردن پوشهٔ دور…</translation>
    </message>
    <message>
        <source>SSH tunnel dropped. Reconnecting…</source>
        <translation>تونل SSH قطع شد. اتصال دوباره…</translation>
    </message>
    <message>
        <source>SSH tunnel reconnected.</source>
        <translation>تونل SSH دوباره وصل شد.</translation>
    </message>
    <message>
        <source>SSH tunnel reconnect failed: %1</source>
        <translation>اتصال دوبارهٔ تونل SSH ناموفق بود: %1</translation>
    </message>
    <message>
        <source>%1 via %2</source>
        <translation>%1 از راه %2</translation>
    </message>
    <message>
        <source>SSH: connecting…</source>
        <translation>SSH: در حال اتصال…</translation>
    </message>
    <message>
        <source>Authenticating to the SSH host…</source>
        <translation>احراز هویت در میزبان SSH…</translation>
    </message>
    <message>
        <source>SSH: stopping host…</source>
        <translation>SSH: توقف میزبان…</translation>
    </message>
    <message>
        <source>Stopping the Vorlex host process on the remote machine.</source>
        <translation>توقف فرایند میزبان Vorlex روی ماشین دور.</translation>
    </message>
    <message>
        <source>SSH: installing host…</source>
        <translation>SSH: نصب میزبان…</translation>
    </message>
    <message>
        <source>Installing and starting Vorlex host on the remote machine. Details are in Remote SSH.</source>
        <translation>نصب و اجرای میزبان Vorlex روی ماشین دور. جزئیات در SSH دور است.</translation>
    </message>
    <message>
        <source>SSH: reconnecting…</source>
        <translation>SSH: اتصال دوباره…</translation>
    </message>
    <message>
        <source>The SSH tunnel dropped. Reconnecting to the host Local API…</source>
        <translation>تونل SSH قطع شد. اتصال دوباره به API محلی میزبان…</translation>
    </message>
    <message>
        <source>SSH: %1</source>
        <translation>SSH: %1</translation>
    </message>
    <message>
        <source>Connected to %1. Click for remote commands.</source>
        <translation>به %1 وصل است. برای فرمان‌های دور کلیک کنید.</translation>
    </message>
    <message>
        <source>Local</source>
        <translation>محلی</translation>
    </message>
    <message>
        <source>This window is using the local machine. Click to connect to an SSH host.</source>
        <translation>این پنجره از ماشین محلی استفاده می‌کند. برای اتصال به یک میزبان SSH کلیک کنید.</translation>
    </message>
    <message>
        <source>Connect to Host…</source>
        <translation>اتصال به میزبان…</translation>
    </message>
    <message>
        <source>Open Remote Folder…</source>
        <translation>باز کردن پوشهٔ دور…</translation>
    </message>
    <message>
        <source>Forward a Port…</source>
        <translation>هدایت یک درگاه…</translation>
    </message>
    <message>
        <source>Detect Listen Ports…</source>
        <translation>یافتن درگاه‌های در حال شنود…</translation>
    </message>
    <message>
        <source>Mount with SSHFS…</source>
        <translation>سوار کردن با SSHFS…</translation>
    </message>
    <message>
        <source>Unmount SSHFS</source>
        <translation>پیاده کردن SSHFS</translation>
    </message>
    <message>
        <source>Forwarded Ports</source>
        <translation>درگاه‌های هدایت‌شده</translation>
    </message>
    <message>
        <source>%1 → 127.0.0.1:%2</source>
        <translation>%1 ← 127.0.0.1:%2</translation>
    </message>
    <message>
        <source>%1 (stopped)</source>
        <translation>%1 (متوقف)</translation>
    </message>
    <message>
        <source>Open in Browser</source>
        <translation>باز کردن در مرورگر</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>توقف</translation>
    </message>
    <message>
        <source>Show Remote SSH Log</source>
        <translation>نمایش گزارش SSH دور</translation>
    </message>
    <message>
        <source>Close Remote Connection</source>
        <translation>بستن اتصال دور</translation>
    </message>
    <message>
        <source>Kill Remote Host…</source>
        <translation>پایان دادن به میزبان دور…</translation>
    </message>
    <message>
        <source>Forward a Port</source>
        <translation>هدایت یک درگاه</translation>
    </message>
    <message>
        <source>Connect to an SSH host first.</source>
        <translation>نخست به یک میزبان SSH وصل شوید.</translation>
    </message>
    <message>
        <source>Remote forward requires a local target port.</source>
        <translation>هدایت معکوس به یک درگاه مقصد محلی نیاز دارد.</translation>
    </message>
    <message>
        <source>Forwarded remote :%1 → http://127.0.0.1:%2</source>
        <translation>درگاه دور :%1 به http://127.0.0.1:%2 هدایت شد</translation>
    </message>
    <message>
        <source>Remote forward host :%1 → laptop :%2</source>
        <translation>هدایت معکوس: میزبان :%1 به این رایانه :%2</translation>
    </message>
    <message>
        <source>SOCKS proxy on 127.0.0.1:%1</source>
        <translation>پراکسی SOCKS روی 127.0.0.1:%1</translation>
    </message>
    <message>
        <source>Detect Listen Ports</source>
        <translation>یافتن درگاه‌های در حال شنود</translation>
    </message>
    <message>
        <source>No forwardable listen ports were found on the remote host.</source>
        <translation>هیچ درگاه در حال شنود قابل هدایتی روی میزبان دور پیدا نشد.</translation>
    </message>
    <message>
        <source>Mount with SSHFS</source>
        <translation>سوار کردن با SSHFS</translation>
    </message>
    <message>
        <source>SSHFS was not found. Install SSHFS-Win / WinFsp or set VORLEX_SSHFS_BINARY.

The Vorlex remote workbench does not require SSHFS — explorer, terminal, and Git still run through the host Local API.</source>
        <translation>SSHFS پیدا نشد. SSHFS-Win / WinFsp را نصب کنید یا VORLEX_SSHFS_BINARY را تنظیم کنید.

میز کار دور Vorlex به SSHFS نیازی ندارد — کاوشگر، ترمینال و Git همچنان از راه API محلی میزبان کار می‌کنند.</translation>
    </message>
    <message>
        <source>Choose empty folder for SSHFS mount</source>
        <translation>یک پوشهٔ خالی برای سوار کردن SSHFS برگزینید</translation>
    </message>
    <message>
        <source>SSHFS mounted %1 at %2 (optional side mount; workbench still uses host API)</source>
        <translation>SSHFS پوشهٔ %1 را در %2 سوار کرد (سوارکردن جانبی اختیاری؛ میز کار همچنان از API میزبان استفاده می‌کند)</translation>
    </message>
    <message>
        <source>Disconnected. The remote Vorlex host was left running.</source>
        <translation>اتصال قطع شد. میزبان دور Vorlex در حال اجرا ماند.</translation>
    </message>
    <message>
        <source>Kill Remote Host</source>
        <translation>پایان دادن به میزبان دور</translation>
    </message>
    <message>
        <source>Stop the Vorlex host process on %1?

Close Remote Connection leaves the host running so you can reconnect. Kill Remote Host ends the leftover server on the remote machine.</source>
        <translation>فرایند میزبان Vorlex روی %1 متوقف شود؟

«بستن اتصال دور» میزبان را در حال اجرا نگه می‌دارد تا بتوانید دوباره وصل شوید. «پایان دادن به میزبان دور» سرور باقی‌مانده روی ماشین دور را پایان می‌دهد.</translation>
    </message>
    <message>
        <source>Remote Vorlex host was killed. Leftover versions were removed.</source>
        <translation>میزبان دور Vorlex پایان یافت. نسخه‌های باقی‌مانده پاک شدند.</translation>
    </message>
    <message>
        <source>The host's connection record could not be removed.</source>
        <translation>حذف رکورد اتصال میزبان ممکن نشد.</translation>
    </message>
    <message>
        <source>The SSH password for %1 could not be saved.</source>
        <translation>ذخیرهٔ گذرواژهٔ SSH برای %1 ممکن نشد.</translation>
    </message>
    <message>
        <source>The saved SSH password for %1 could not be removed.</source>
        <translation>حذف گذرواژهٔ ذخیره‌شدهٔ SSH برای %1 ممکن نشد.</translation>
    </message>
    <message>
        <source>Unable to stop the remote Vorlex host.</source>
        <translation>توقف میزبان دور Vorlex ممکن نشد.</translation>
    </message>
    <message>
        <source>Remote: %1</source>
        <translation>دور: %1</translation>
    </message>
    <message>
        <source>Workspace: %1</source>
        <translation>فضای کاری: %1</translation>
    </message>
    <message>
        <source>Connecting to SSH host…</source>
        <translation>در حال اتصال به میزبان SSH…</translation>
    </message>
    <message>
        <source>Stopping remote Vorlex host…</source>
        <translation>توقف میزبان دور Vorlex…</translation>
    </message>
    <message>
        <source>Installing Vorlex host…</source>
        <translation>نصب میزبان Vorlex…</translation>
    </message>
    <message>
        <source>No workspace</source>
        <translation>بدون فضای کاری</translation>
    </message>
    <message>
        <source>Ports: %1</source>
        <translation>درگاه‌ها: %1</translation>
    </message>
    <message>
        <source>Signed in as %1</source>
        <translation>واردشده با نام %1</translation>
    </message>
    <message>
        <source>Not signed in</source>
        <translation>وارد نشده</translation>
    </message>
    <message>
        <source>Toggle Output Panel</source>
        <translation>نمایش یا پنهان کردن پنل خروجی</translation>
    </message>
    <message numerus="yes">
        <source>Toggle Output Panel (%n unread)</source>
        <translation>
            <numerusform>نمایش یا پنهان کردن پنل خروجی (%n خوانده‌نشده)</numerusform>
        </translation>
    </message>
    <message>
        <source>Authentication succeeded</source>
        <translation>احراز هویت موفق بود</translation>
    </message>
    <message>
        <source>Signed out</source>
        <translation>خارج شد</translation>
    </message>
    <message>
        <source>Restart to Update</source>
        <translation>راه‌اندازی دوباره برای به‌روزرسانی</translation>
    </message>
    <message>
        <source>Vorlex %1 is ready. Click to quit and install.</source>
        <translation>Vorlex %1 آماده است. برای بستن و نصب کلیک کنید.</translation>
    </message>
    <message>
        <source>Loading…</source>
        <translation>در حال بارگذاری…</translation>
    </message>
    <message>
        <source>Open Folder</source>
        <translation>باز کردن پوشه</translation>
    </message>
    <message>
        <source>Opening folder…</source>
        <translation>باز کردن پوشه…</translation>
    </message>
    <message>
        <source>Workspace opened: %1</source>
        <translation>فضای کاری باز شد: %1</translation>
    </message>
    <message>
        <source>Last folder is no longer on this computer: %1</source>
        <translation>آخرین پوشه دیگر روی این رایانه نیست: %1</translation>
    </message>
    <message>
        <source>Reopening last remote folder on %1…</source>
        <translation>باز کردن دوبارهٔ آخرین پوشهٔ دور روی %1…</translation>
    </message>
    <message>
        <source>Restoring workspace…</source>
        <translation>بازگرداندن فضای کاری…</translation>
    </message>
    <message>
        <source>New Window</source>
        <translation>پنجرهٔ تازه</translation>
    </message>
    <message>
        <source>Could not build a remote workspace URI for %1.</source>
        <translation>ساختن URI فضای کاری دور برای %1 ممکن نشد.</translation>
    </message>
    <message>
        <source>Mounting %1 with SSHFS…</source>
        <translation>در حال سوار کردن %1 با SSHFS…</translation>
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
        <translation>خوش برگشتید، %1</translation>
    </message>
    <message>
        <source>there</source>
        <translation>دوست من</translation>
    </message>
    <message>
        <source>You are connected over SSH. Open a folder on the remote host to browse and edit files.</source>
        <translation>از راه SSH وصل هستید. پوشه‌ای روی میزبان دور باز کنید تا فایل‌ها را ببینید و ویرایش کنید.</translation>
    </message>
    <message>
        <source>Open a project folder to browse and edit files. Agents use cloud models via vorlex-server after sign-in.</source>
        <translation>پوشهٔ یک پروژه را باز کنید تا فایل‌ها را ببینید و ویرایش کنید. عامل‌ها پس از ورود از مدل‌های ابری از راه vorlex-server استفاده می‌کنند.</translation>
    </message>
    <message>
        <source>Build with Vorlex</source>
        <translation>با Vorlex بسازید</translation>
    </message>
    <message>
        <source>You are connected over SSH. Open a remote folder to start coding.</source>
        <translation>از راه SSH وصل هستید. برای آغاز کدنویسی یک پوشهٔ دور باز کنید.</translation>
    </message>
    <message>
        <source>Open a folder to start coding. Sign in to use cloud Agents through vorlex-server — local files never need a cloud key.</source>
        <translation>برای آغاز کدنویسی یک پوشه باز کنید. برای استفاده از عامل‌های ابری از راه vorlex-server وارد شوید — فایل‌های محلی هرگز به کلید ابری نیاز ندارند.</translation>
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
        <source>Open remote folder</source>
        <translation>باز کردن پوشهٔ دور</translation>
    </message>
    <message>
        <source>Open folder</source>
        <translation>باز کردن پوشه</translation>
    </message>
    <message>
        <source>New agent</source>
        <translation>عامل تازه</translation>
    </message>
    <message>
        <source>%1  —  SSH · %2</source>
        <translation>%1  —  SSH · %2</translation>
    </message>
</context>
</TS>
