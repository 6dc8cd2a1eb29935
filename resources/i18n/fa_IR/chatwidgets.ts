<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChatErrorMessages</name>
    <message>
        <source>Personal monthly spend limit reached.
This limit is set by you, not by your plan. Open Settings → Models → Usage, raise Monthly Limit (cents) or set it to 0 (unlimited), then retry.</source>
        <translation>به سقف هزینهٔ ماهانهٔ شخصی رسیده‌اید.
این سقف را خودتان گذاشته‌اید، نه طرح اشتراکتان. تنظیمات → مدل‌ها → مصرف را باز کنید، سقف ماهانه (سنت) را بالا ببرید یا آن را ۰ (نامحدود) کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>AI credits are exhausted.
Your plan quota is empty and no prepaid wallet balance is available (or On-Demand Usage is off). Upgrade under Account → Plans &amp; Billing, top up the wallet, or enable On-Demand with a monthly limit to spend wallet credits.</source>
        <translation>اعتبار هوش مصنوعی تمام شده است.
سهمیهٔ طرح شما خالی است و موجودی پیش‌پرداختی در کیف پول نیست (یا مصرف درخواستی خاموش است). از حساب → طرح‌ها و صورتحساب طرح را ارتقا دهید، کیف پول را شارژ کنید یا مصرف درخواستی را با سقف ماهانه روشن کنید تا از اعتبار کیف پول استفاده شود.</translation>
    </message>
    <message>
        <source>Plan payment is still pending.
Complete checkout under Account → Plans, then try again.</source>
        <translation>پرداخت طرح هنوز در انتظار است.
پرداخت را در حساب → طرح‌ها کامل کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>Your subscription period has ended or billing is past due.
Renew or settle payment under Account → Plans, then retry.</source>
        <translation>دورهٔ اشتراک شما تمام شده یا موعد پرداخت گذشته است.
از حساب → طرح‌ها تمدید یا تسویه کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>Your subscription was canceled.
Renew a plan under Account → Plans to continue using AI.</source>
        <translation>اشتراک شما لغو شده است.
برای ادامهٔ استفاده از هوش مصنوعی، از حساب → طرح‌ها طرحی را تمدید کنید.</translation>
    </message>
    <message>
        <source>An active Vorlex plan is required to use cloud AI.
Choose a plan under Account → Plans. If you already paid, wait for confirmation or reopen Account → Plans.</source>
        <translation>برای استفاده از هوش مصنوعی ابری به طرح فعال Vorlex نیاز است.
از حساب → طرح‌ها طرحی انتخاب کنید. اگر پرداخت کرده‌اید، منتظر تأیید بمانید یا حساب → طرح‌ها را دوباره باز کنید.</translation>
    </message>
    <message>
        <source>This model is not included in your current plan.
Pick another model or upgrade under Account → Plans.</source>
        <translation>این مدل در طرح فعلی شما نیست.
مدل دیگری انتخاب کنید یا از حساب → طرح‌ها ارتقا دهید.</translation>
    </message>
    <message>
        <source>This model is disabled in your account preferences.
Enable it under Settings → Models, or clear the enabled-models list.</source>
        <translation>این مدل در ترجیحات حساب شما غیرفعال است.
آن را در تنظیمات → مدل‌ها فعال کنید یا فهرست مدل‌های فعال را پاک کنید.</translation>
    </message>
    <message>
        <source>The selected model is unavailable.
Choose another model from the chat model picker.</source>
        <translation>مدل انتخاب‌شده در دسترس نیست.
از انتخابگر مدل گفتگو مدل دیگری برگزینید.</translation>
    </message>
    <message>
        <source>Sign in required.
Open Account and sign in to Vorlex, then retry.</source>
        <translation>ورود لازم است.
حساب را باز کنید، به Vorlex وارد شوید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>The account this turn started under is no longer signed in.
The turn was ended; start it again to run it under the account signed in now.</source>
        <translation>حسابی که این نوبت با آن آغاز شد دیگر وارد نیست.
نوبت پایان یافت؛ آن را دوباره آغاز کنید تا با حسابی که اکنون وارد است اجرا شود.</translation>
    </message>
    <message>
        <source>No internet connection.
Your account session is still saved locally. Reconnect and retry the turn.</source>
        <translation>اتصال اینترنت برقرار نیست.
نشست حساب شما همچنان روی این دستگاه ذخیره است. دوباره وصل شوید و این نوبت را تکرار کنید.</translation>
    </message>
    <message>
        <source>Cloud API is not configured.
Check the Vorlex server URL in settings, then retry.</source>
        <translation>API ابری پیکربندی نشده است.
نشانی سرور Vorlex را در تنظیمات بررسی کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>The AI provider is temporarily unavailable.
Wait a moment and retry. If it keeps failing, try another model.</source>
        <translation>ارائه‌دهندهٔ هوش مصنوعی موقتاً در دسترس نیست.
کمی صبر کنید و دوباره تلاش کنید. اگر باز هم شکست خورد، مدل دیگری را امتحان کنید.</translation>
    </message>
    <message>
        <source>Too many requests right now.
Wait a few seconds and retry.</source>
        <translation>در حال حاضر درخواست‌ها بیش از حد است.
چند ثانیه صبر کنید و دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>The model request timed out.
Retry the turn, or try a smaller prompt / different model.</source>
        <translation>مهلت درخواست مدل به پایان رسید.
این نوبت را تکرار کنید یا درخواست کوتاه‌تر / مدل دیگری را امتحان کنید.</translation>
    </message>
    <message>
        <source>Direct OpenAI provider mode is not supported.
Use Settings → Agents → Bring your own key (proxy through Vorlex cloud).</source>
        <translation>حالت ارائه‌دهندهٔ مستقیم OpenAI پشتیبانی نمی‌شود.
از تنظیمات → عامل‌ها → کلید شخصی (از راه ابر Vorlex) استفاده کنید.</translation>
    </message>
    <message>
        <source>Bring-your-own-key could not be used for this model.
Check Settings → Agents → API keys, or pick a cloud model.</source>
        <translation>کلید شخصی برای این مدل قابل استفاده نبود.
تنظیمات → عامل‌ها → کلیدهای API را بررسی کنید یا یک مدل ابری برگزینید.</translation>
    </message>
    <message>
        <source>Agent stopped.</source>
        <translation>عامل متوقف شد.</translation>
    </message>
    <message>
        <source>The tool was rejected.</source>
        <translation>ابزار رد شد.</translation>
    </message>
    <message>
        <source>Something went wrong: %1</source>
        <translation>مشکلی پیش آمد: %1</translation>
    </message>
    <message>
        <source>Something went wrong (%1).</source>
        <translation>مشکلی پیش آمد (%1).</translation>
    </message>
    <message>
        <source>Something went wrong. Retry the turn, or check Account and Settings.</source>
        <translation>مشکلی پیش آمد. این نوبت را تکرار کنید یا حساب و تنظیمات را بررسی کنید.</translation>
    </message>
</context>
<context>
    <name>ContextUsageRing</name>
    <message>
        <source>Context usage</source>
        <translation>مصرف زمینه</translation>
    </message>
    <message>
        <source>%1% of context used · ~%2 / %3 tokens</source>
        <translation>%1% از زمینه مصرف شده · ~%2 / %3 توکن</translation>
    </message>
</context>
<context>
    <name>ModelPickerPopup</name>
    <message>
        <source>Choose a model</source>
        <translation>انتخاب مدل</translation>
    </message>
    <message>
        <source>Models</source>
        <translation>مدل‌ها</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>سریع</translation>
    </message>
    <message>
        <source>Effort</source>
        <translation>تلاش</translation>
    </message>
    <message>
        <source>Optimize For</source>
        <translation>بهینه برای</translation>
    </message>
    <message>
        <source>Low</source>
        <translation>کم</translation>
    </message>
    <message>
        <source>Medium</source>
        <translation>متوسط</translation>
    </message>
    <message>
        <source>High</source>
        <translation>زیاد</translation>
    </message>
    <message>
        <source>Extra High</source>
        <translation>بسیار زیاد</translation>
    </message>
    <message>
        <source>Cost</source>
        <translation>هزینه</translation>
    </message>
    <message>
        <source>Intelligence</source>
        <translation>هوشمندی</translation>
    </message>
    <message>
        <source>Balance</source>
        <translation>توازن</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>خودکار</translation>
    </message>
    <message>
        <source>Edit %1</source>
        <translation>ویرایش %1</translation>
    </message>
    <message>
        <source>Search models</source>
        <translation>جستجوی مدل‌ها</translation>
    </message>
    <message>
        <source>Show all models</source>
        <translation>نمایش همهٔ مدل‌ها</translation>
    </message>
    <message>
        <source>Add models</source>
        <translation>افزودن مدل‌ها</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>خاموش</translation>
    </message>
    <message>
        <source>Sign in to load models for your plan.</source>
        <translation>برای بارگیری مدل‌های طرح خود وارد شوید.</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>ویرایش</translation>
    </message>
    <message>
        <source>Show enabled only</source>
        <translation>فقط مدل‌های فعال</translation>
    </message>
    <message>
        <source>On</source>
        <translation>روشن</translation>
    </message>
    <message>
        <source>Fast is on — click to use the standard model</source>
        <translation>حالت سریع روشن است — برای استفاده از مدل استاندارد کلیک کنید</translation>
    </message>
    <message>
        <source>Fast is off — click to use Fast</source>
        <translation>حالت سریع خاموش است — برای استفاده از حالت سریع کلیک کنید</translation>
    </message>
</context>
<context>
    <name>ModelPickerTrigger</name>
    <message>
        <source>Change model (Ctrl+/) · Cycle effort (Ctrl+Shift+/)</source>
        <translation>تغییر مدل (Ctrl+/) · چرخش سطح تلاش (Ctrl+Shift+/)</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>خودکار</translation>
    </message>
</context>
<context>
    <name>PermissionAskController</name>
    <message>
        <source>Command: %1</source>
        <translation>فرمان: %1</translation>
    </message>
    <message>
        <source>Environment: %1</source>
        <translation>متغیر محیطی: %1</translation>
    </message>
    <message>
        <source>Standard input: %1</source>
        <translation>ورودی استاندارد: %1</translation>
    </message>
    <message>
        <source>Folder: the shell&apos;s current folder</source>
        <translation>پوشه: پوشهٔ کنونی پوسته</translation>
    </message>
    <message>
        <source>Folder: %1</source>
        <translation>پوشه: %1</translation>
    </message>
    <message>
        <source>Always Allow: each of %1 runs without asking, with any arguments, in any folder, until Vorlex quits</source>
        <translation>همیشه مجاز: هر یک از %1 بی‌پرسش اجرا می‌شود، با هر آرگومانی، در هر پوشه‌ای، تا بسته شدن Vorlex</translation>
    </message>
    <message>
        <source>Always Allow: each of %1 runs without asking with these variables and input, with any arguments, in any folder, until Vorlex quits</source>
        <translation>همیشه مجاز: هر یک از %1 با همین متغیرها و ورودی بی‌پرسش اجرا می‌شود، با هر آرگومانی، در هر پوشه‌ای، تا بسته شدن Vorlex</translation>
    </message>
    <message>
        <source>Always Allow: %1 runs without asking, with any arguments, in any folder, until Vorlex quits</source>
        <translation>همیشه مجاز: %1 بی‌پرسش اجرا می‌شود، با هر آرگومانی، در هر پوشه‌ای، تا بسته شدن Vorlex</translation>
    </message>
    <message>
        <source>Always Allow: %1 runs without asking with these variables and input, with any arguments, in any folder, until Vorlex quits</source>
        <translation>همیشه مجاز: %1 با همین متغیرها و ورودی بی‌پرسش اجرا می‌شود، با هر آرگومانی، در هر پوشه‌ای، تا بسته شدن Vorlex</translation>
    </message>
    <message>
        <source>Always Allow</source>
        <translation>همیشه اجازه</translation>
    </message>
    <message>
        <source>Path: %1</source>
        <translation>مسیر: %1</translation>
    </message>
    <message>
        <source>URL: %1</source>
        <translation>نشانی: %1</translation>
    </message>
    <message>
        <source>Arguments: %1</source>
        <translation>آرگومان‌ها: %1</translation>
    </message>
    <message>
        <source>
Tool: %1</source>
        <translation>
ابزار: %1</translation>
    </message>
    <message>
        <source>Vorlex needs permission:

%1%2%3

Allow this request?</source>
        <translation>Vorlex اجازه لازم دارد:

%1%2%3

این درخواست مجاز شود؟</translation>
    </message>
    <message>
        <source>Permission request</source>
        <translation>درخواست اجازه</translation>
    </message>
    <message>
        <source>Allow once</source>
        <translation>فقط این بار مجاز</translation>
    </message>
    <message>
        <source>Allow for this conversation</source>
        <translation>مجاز برای این گفتگو</translation>
    </message>
</context>
</TS>
