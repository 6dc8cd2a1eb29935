<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ConnectHostDialog</name>
    <message>
        <source>Connect to Host</source>
        <translation>اتصال به میزبان</translation>
    </message>
    <message>
        <source>Connect to SSH host</source>
        <translation>اتصال به میزبان SSH</translation>
    </message>
    <message>
        <source>Choose a host from ~/.ssh/config or enter user@host:port.
The password is stored on this computer and reused silently.</source>
        <translation>میزبانی را از ⁦~/.ssh/config⁩ برگزینید یا ⁦user@host:port⁩ را وارد کنید.
گذرواژه روی همین رایانه نگه داشته می‌شود و بی‌صدا دوباره به کار می‌رود.</translation>
    </message>
    <message>
        <source>alias or user@host:port</source>
        <translation>نام مستعار یا ⁦user@host:port⁩</translation>
    </message>
    <message>
        <source>Leave empty to use a saved password</source>
        <translation>برای به کار بردن گذرواژهٔ ذخیره‌شده خالی بگذارید</translation>
    </message>
    <message>
        <source>Remember password</source>
        <translation>به خاطر سپردن گذرواژه</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>اتصال</translation>
    </message>
    <message>
        <source>Host</source>
        <translation>میزبان</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>گذرواژه</translation>
    </message>
    <message>
        <source>After connect, pick a remote folder from the status bar or Open Remote Folder.</source>
        <translation>پس از اتصال، پوشهٔ راه دور را از نوار وضعیت یا «باز کردن پوشهٔ راه دور» برگزینید.</translation>
    </message>
    <message>
        <source>A saved password will be used. Leave the password field empty.</source>
        <translation>گذرواژهٔ ذخیره‌شده به کار می‌رود. کادر گذرواژه را خالی بگذارید.</translation>
    </message>
    <message>
        <source>Connects via %1. A saved password will be used if the field is empty.</source>
        <translation>اتصال از راه %1. اگر کادر خالی باشد، گذرواژهٔ ذخیره‌شده به کار می‌رود.</translation>
    </message>
    <message>
        <source>Enter the password once. It will be remembered for later connections.</source>
        <translation>گذرواژه را یک بار وارد کنید. برای اتصال‌های بعدی به خاطر سپرده می‌شود.</translation>
    </message>
    <message>
        <source>Connects via %1. Enter the destination password once; jump-host passwords are prompted separately if needed.</source>
        <translation>اتصال از راه %1. گذرواژهٔ مقصد را یک بار وارد کنید؛ گذرواژهٔ میزبان‌های واسط در صورت نیاز جداگانه پرسیده می‌شود.</translation>
    </message>
</context>
<context>
    <name>DetectPortsDialog</name>
    <message>
        <source>Listening Ports</source>
        <translation>درگاه‌های در حال شنود</translation>
    </message>
    <message>
        <source>Forward selected ports to 127.0.0.1 on this computer. SSH (22) and the Vorlex host API are omitted.</source>
        <translation>درگاه‌های برگزیده به ⁦127.0.0.1⁩ روی این رایانه هدایت می‌شوند. SSH (22) و API میزبان Vorlex کنار گذاشته شده‌اند.</translation>
    </message>
    <message>
        <source>Forward selected</source>
        <translation>هدایت برگزیده‌ها</translation>
    </message>
    <message>
        <source>Ports listening on the remote host</source>
        <translation>درگاه‌های در حال شنود روی میزبان راه دور</translation>
    </message>
</context>
<context>
    <name>OpenRemoteFolderDialog</name>
    <message>
        <source>Open Remote Folder</source>
        <translation>باز کردن پوشهٔ راه دور</translation>
    </message>
    <message>
        <source>Open a folder on the SSH host</source>
        <translation>باز کردن پوشه‌ای روی میزبان SSH</translation>
    </message>
    <message>
        <source>Opens a tunneled host Local API workspace. The connection token is never saved.
While connected, File → Open Folder picks a directory on this host, not a local disk.</source>
        <translation>فضای کاری را از راه تونل به Local API میزبان باز می‌کند. توکن اتصال هرگز ذخیره نمی‌شود.
تا وقتی متصل هستید، «پرونده ← باز کردن پوشه» پوشه‌ای روی این میزبان را برمی‌گزیند، نه روی دیسک محلی.</translation>
    </message>
    <message>
        <source>alias or user@host</source>
        <translation>نام مستعار یا ⁦user@host⁩</translation>
    </message>
    <message>
        <source>/home/dev/project</source>
        <translation>/home/dev/project</translation>
    </message>
    <message>
        <source>required</source>
        <translation>الزامی</translation>
    </message>
    <message>
        <source>Host --connection-token</source>
        <translation>مقدار ⁦--connection-token⁩ میزبان</translation>
    </message>
    <message>
        <source>ephemeral</source>
        <translation>موقت</translation>
    </message>
    <message>
        <source>Host</source>
        <translation>میزبان</translation>
    </message>
    <message>
        <source>Remote path</source>
        <translation>مسیر راه دور</translation>
    </message>
    <message>
        <source>Host API port</source>
        <translation>درگاه API میزبان</translation>
    </message>
    <message>
        <source>Connection token</source>
        <translation>توکن اتصال</translation>
    </message>
    <message>
        <source>Local tunnel port</source>
        <translation>درگاه محلی تونل</translation>
    </message>
    <message>
        <source>Recent ssh+ URIs restore host and path only. Re-enter port and token.</source>
        <translation>نشانی‌های ⁦ssh+⁩ اخیر فقط میزبان و مسیر را برمی‌گردانند. درگاه و توکن را دوباره وارد کنید.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
</context>
<context>
    <name>PortForwardDialog</name>
    <message>
        <source>Forward a Port</source>
        <translation>هدایت یک درگاه</translation>
    </message>
    <message>
        <source>Local (−L) — browser on this PC → remote port</source>
        <translation>محلی (⁦−L⁩) — مرورگر روی این رایانه ← درگاه راه دور</translation>
    </message>
    <message>
        <source>Remote (−R) — remote host → port on this PC</source>
        <translation>راه دور (⁦−R⁩) — میزبان راه دور ← درگاهی روی این رایانه</translation>
    </message>
    <message>
        <source>Dynamic SOCKS (−D) — proxy on this PC</source>
        <translation>SOCKS پویا (⁦−D⁩) — پراکسی روی این رایانه</translation>
    </message>
    <message>
        <source>Remote port</source>
        <translation>درگاه راه دور</translation>
    </message>
    <message>
        <source>Local port</source>
        <translation>درگاه محلی</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>خودکار</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Forward</source>
        <translation>هدایت</translation>
    </message>
    <message>
        <source>SSH port forwarding</source>
        <translation>هدایت درگاه SSH</translation>
    </message>
    <message>
        <source>Forward type</source>
        <translation>نوع هدایت</translation>
    </message>
    <message>
        <source>Remote forward: 127.0.0.1:&lt;remote&gt; on the host reaches 127.0.0.1:&lt;local&gt; on this PC.
Use when a remote process must call a service on your laptop.</source>
        <translation>هدایت راه دور: ⁦127.0.0.1:&lt;remote&gt;⁩ روی میزبان به ⁦127.0.0.1:&lt;local&gt;⁩ روی این رایانه می‌رسد.
وقتی به کار می‌آید که فرایندی روی میزبان باید سرویسی را روی لپ‌تاپ شما صدا بزند.</translation>
    </message>
    <message>
        <source>Remote listen port</source>
        <translation>درگاه شنود راه دور</translation>
    </message>
    <message>
        <source>Local target port</source>
        <translation>درگاه مقصد محلی</translation>
    </message>
    <message>
        <source>Required</source>
        <translation>الزامی</translation>
    </message>
    <message>
        <source>Creates a SOCKS proxy on 127.0.0.1:&lt;local&gt;. Point a browser or tool at that port.
This is separate from the Vorlex host Local API tunnel.</source>
        <translation>یک پراکسی SOCKS روی ⁦127.0.0.1:&lt;local&gt;⁩ می‌سازد. مرورگر یا ابزار را به آن درگاه بدهید.
این جدا از تونل Local API میزبان Vorlex است.</translation>
    </message>
    <message>
        <source>Local SOCKS port</source>
        <translation>درگاه SOCKS محلی</translation>
    </message>
    <message>
        <source>Local forward: 127.0.0.1:&lt;local&gt; on this PC → 127.0.0.1:&lt;remote&gt; on the host.
Open http://127.0.0.1:&lt;local&gt; in a browser. This is not Kill Remote Host.</source>
        <translation>هدایت محلی: ⁦127.0.0.1:&lt;local&gt;⁩ روی این رایانه ← ⁦127.0.0.1:&lt;remote&gt;⁩ روی میزبان.
نشانی ⁦http://127.0.0.1:&lt;local&gt;⁩ را در مرورگر باز کنید. این «پایان دادن به میزبان راه دور» نیست.</translation>
    </message>
</context>
<context>
    <name>RemoteFolderPickerDialog</name>
    <message>
        <source>Open Folder</source>
        <translation>باز کردن پوشه</translation>
    </message>
    <message>
        <source>Open a folder on %1</source>
        <translation>باز کردن پوشه‌ای روی %1</translation>
    </message>
    <message>
        <source>Folders are listed from the remote filesystem. No local copy is created.</source>
        <translation>پوشه‌ها از سامانهٔ پرونده‌ای راه دور فهرست می‌شوند. هیچ رونوشت محلی ساخته نمی‌شود.</translation>
    </message>
    <message>
        <source>Up</source>
        <translation>بالا</translation>
    </message>
    <message>
        <source>/home/user/project</source>
        <translation>/home/user/project</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>تأیید</translation>
    </message>
    <message>
        <source>Remote listing is unavailable.</source>
        <translation>فهرست‌گیری راه دور در دسترس نیست.</translation>
    </message>
    <message>
        <source>Listing…</source>
        <translation>در حال فهرست‌گیری…</translation>
    </message>
    <message numerus="yes">
        <source>%n folders</source>
        <translation>
            <numerusform>%n پوشه</numerusform>
        </translation>
    </message>
    <message>
        <source>Could not list that remote folder.</source>
        <translation>فهرست آن پوشهٔ راه دور گرفته نشد.</translation>
    </message>
</context>
<context>
    <name>RemoteFileBackend</name>
    <message>
        <source>The file is too large to save on the remote host: %1 MiB, and the host takes at most %2 MiB.</source>
        <translation>فایل برای ذخیره روی میزبان راه دور بیش از حد بزرگ است: %1 مگابایت، و میزبان حداکثر %2 مگابایت می‌پذیرد.</translation>
    </message>
</context>
</TS>
