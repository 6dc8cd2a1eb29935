<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>SettingsPage</name>
    <message>
        <source>Loading…</source>
        <translation>در حال بارگذاری…</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>زبان</translation>
    </message>
    <message>
        <source>Theme</source>
        <translation>پوسته</translation>
    </message>
    <message>
        <source>System</source>
        <translation>سیستم</translation>
    </message>
    <message>
        <source>Light</source>
        <translation>روشن</translation>
    </message>
    <message>
        <source>Dark</source>
        <translation>تیره</translation>
    </message>
    <message>
        <source>VS Code Light</source>
        <translation>VS Code روشن</translation>
    </message>
    <message>
        <source>VS Code Dark</source>
        <translation>VS Code تیره</translation>
    </message>
    <message>
        <source>SETTINGS</source>
        <translation>تنظیمات</translation>
    </message>
    <message>
        <source>Search settings</source>
        <translation>جستجو در تنظیمات</translation>
    </message>
    <message>
        <source>General</source>
        <translation>عمومی</translation>
    </message>
    <message>
        <source>Privacy, notifications, tips, and system behavior. Account-scoped rows sync when you are signed in.</source>
        <translation>حریم خصوصی، اعلان‌ها، نکته‌ها و رفتار سیستم. ردیف‌های مربوط به حساب هنگام ورود همگام می‌شوند.</translation>
    </message>
    <message>
        <source>Appearance</source>
        <translation>ظاهر</translation>
    </message>
    <message>
        <source>Theme, window chrome, title bar, and layout restoration.</source>
        <translation>پوسته، قاب پنجره، نوار عنوان و بازیابی چیدمان.</translation>
    </message>
    <message>
        <source>Agents</source>
        <translation>عامل‌ها</translation>
    </message>
    <message>
        <source>Conversation, auto-run, and how agent writes are applied. Cloud inference goes through vorlex-server; optional BYOK keys are proxied the same way.</source>
        <translation>گفتگو، اجرای خودکار و شیوهٔ اعمال نوشته‌های عامل. استنتاج ابری از طریق vorlex-server انجام می‌شود؛ کلیدهای اختیاری BYOK هم از همین راه عبور می‌کنند.</translation>
    </message>
    <message>
        <source>Tab</source>
        <translation>تب</translation>
    </message>
    <message>
        <source>Language-server completions as you type. These apply to the editor, not cloud inference.</source>
        <translation>تکمیل‌های سرور زبان هنگام تایپ. این‌ها برای ویرایشگر هستند، نه استنتاج ابری.</translation>
    </message>
    <message>
        <source>Models</source>
        <translation>مدل‌ها</translation>
    </message>
    <message>
        <source>Pick the default model, then choose which models appear in the chat picker. Unchecked models stay in this list so you can turn them back on.</source>
        <translation>مدل پیش‌فرض را برگزینید، سپس تعیین کنید کدام مدل‌ها در انتخابگر گفتگو نمایش داده شوند. مدل‌های علامت‌نخورده در این فهرست می‌مانند تا بتوانید دوباره روشنشان کنید.</translation>
    </message>
    <message>
        <source>Indexing</source>
        <translation>نمایه‌سازی</translation>
    </message>
    <message>
        <source>Local codebase index, ignore rules, and language servers.</source>
        <translation>نمایهٔ محلی کد، قواعد نادیده‌گیری و سرورهای زبان.</translation>
    </message>
    <message>
        <source>Git &amp; PRs</source>
        <translation>گیت و درخواست‌های ادغام</translation>
    </message>
    <message>
        <source>Commit attribution, branch names, and agent review prompts.</source>
        <translation>انتساب کامیت، نام شاخه‌ها و درخواست‌های بازبینی عامل.</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>شبکه</translation>
    </message>
    <message>
        <source>vorlex-server URL, HTTP compatibility, and cloud-agent defaults.</source>
        <translation>نشانی vorlex-server، سازگاری HTTP و پیش‌فرض‌های عامل ابری.</translation>
    </message>
    <message>
        <source>MCP</source>
        <translation>MCP</translation>
    </message>
    <message>
        <source>Connect Model Context Protocol servers (stdio or SSE). Saved to ~/.vorlex/mcp.json.</source>
        <translation>اتصال سرورهای پروتکل زمینهٔ مدل (stdio یا SSE). در ~/.vorlex/mcp.json ذخیره می‌شود.</translation>
    </message>
    <message>
        <source>Skills</source>
        <translation>مهارت‌ها</translation>
    </message>
    <message>
        <source>Skills package domain-specific knowledge that the agent applies when relevant. User skills live in ~/.vorlex/skills. Project skills live in .vorlex/skills. Built-in skills cannot be deleted.</source>
        <translation>مهارت‌ها دانش ویژهٔ یک حوزه را بسته‌بندی می‌کنند تا عامل هر جا لازم باشد به کار ببرد. مهارت‌های کاربر در ~/.vorlex/skills و مهارت‌های پروژه در .vorlex/skills هستند. مهارت‌های داخلی حذف‌شدنی نیستند.</translation>
    </message>
    <message>
        <source>Plans &amp; Billing</source>
        <translation>طرح‌ها و صورتحساب</translation>
    </message>
    <message>
        <source>Choose a plan, pick a payment gateway (BitPay or Zarinpal), then pay. You can also top up the wallet or pay an open invoice below. Cloud AI stops when plan credits and wallet are both empty (BYOK turns do not use those credits).</source>
        <translation>یک طرح برگزینید، درگاه پرداخت (BitPay یا زرین‌پال) را انتخاب کنید و پرداخت کنید. همچنین می‌توانید در پایین کیف پول را شارژ کنید یا صورتحساب باز را بپردازید. وقتی اعتبار طرح و کیف پول هر دو تمام شوند، هوش مصنوعی ابری متوقف می‌شود (نوبت‌های BYOK از این اعتبار استفاده نمی‌کنند).</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>حساب</translation>
    </message>
    <message>
        <source>Sign in to sync plans, models, preferences, and agent sessions with vorlex-server.</source>
        <translation>برای همگام‌سازی طرح‌ها، مدل‌ها، ترجیحات و نشست‌های عامل با vorlex-server وارد شوید.</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>بتا</translation>
    </message>
    <message>
        <source>Diagnostics, traces, and experimental editor behavior.</source>
        <translation>عیب‌یابی، ردگیری‌ها و رفتار آزمایشی ویرایشگر.</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>حالت</translation>
    </message>
    <message>
        <source>Default model</source>
        <translation>مدل پیش‌فرض</translation>
    </message>
    <message>
        <source>Timeout</source>
        <translation>مهلت</translation>
    </message>
    <message>
        <source>Stall timeout. The timer restarts whenever the model stream sends data, so long replies are not cut off while tokens are still arriving.</source>
        <translation>مهلت توقف. زمان‌سنج هر بار که جریان مدل داده‌ای بفرستد از نو آغاز می‌شود، پس پاسخ‌های طولانی تا وقتی توکن می‌رسد قطع نمی‌شوند.</translation>
    </message>
    <message>
        <source>Auto-apply agent file writes (on by default; disable to Accept before disk write)</source>
        <translation>اعمال خودکار نوشته‌های عامل در فایل‌ها (به‌طور پیش‌فرض روشن؛ برای تأیید پیش از نوشتن روی دیسک خاموش کنید)</translation>
    </message>
    <message>
        <source>Tool permissions</source>
        <translation>مجوزهای ابزار</translation>
    </message>
    <message>
        <source>Ask confirms each tool. Allow safe auto-runs reads (default). Allow all auto-runs tools like Rivode. Network, web search, and terminal checks are extra toggles in Agents.</source>
        <translation>«پرسیدن» هر ابزار را پیش از اجرا تأیید می‌گیرد. «اجازهٔ امن» خواندن‌ها را خودکار اجرا می‌کند (پیش‌فرض). «اجازهٔ همه» ابزارها را مانند Rivode خودکار اجرا می‌کند. بررسی‌های شبکه، جستجوی وب و ترمینال کلیدهای جداگانه‌ای در عامل‌ها دارند.</translation>
    </message>
    <message>
        <source>Ask</source>
        <translation>پرسیدن</translation>
    </message>
    <message>
        <source>Confirm each tool before it runs.</source>
        <translation>پیش از اجرای هر ابزار تأیید بگیر.</translation>
    </message>
    <message>
        <source>Allow safe</source>
        <translation>اجازهٔ امن</translation>
    </message>
    <message>
        <source>Auto-run reads and other low-risk tools; ask for writes, terminal, and network. Default.</source>
        <translation>خواندن‌ها و دیگر ابزارهای کم‌خطر خودکار اجرا شوند؛ برای نوشتن، ترمینال و شبکه پرسیده شود. پیش‌فرض.</translation>
    </message>
    <message>
        <source>Allow all</source>
        <translation>اجازهٔ همه</translation>
    </message>
    <message>
        <source>Auto-run agent tools (Rivode Auto-run). Restrict below or switch to Ask.</source>
        <translation>ابزارهای عامل خودکار اجرا شوند (اجرای خودکار Rivode). در پایین محدود کنید یا به «پرسیدن» بروید.</translation>
    </message>
    <message>
        <source>Debug: dump assembled prompt to .vorlex/debug/last-assembled-prompt.md</source>
        <translation>اشکال‌زدایی: پرامپت ساخته‌شده در .vorlex/debug/last-assembled-prompt.md نوشته شود</translation>
    </message>
    <message>
        <source>Confine Shell cwd to workspace roots (policy, not OS sandbox)</source>
        <translation>محدود کردن پوشهٔ کاری پوسته به ریشه‌های فضای کار (سیاست، نه جعبه‌شن سیستم‌عامل)</translation>
    </message>
    <message>
        <source>Extra Shell deny patterns</source>
        <translation>الگوهای منع اضافی پوسته</translation>
    </message>
    <message>
        <source>Shell allowlist prefixes (optional)</source>
        <translation>پیشوندهای مجاز پوسته (اختیاری)</translation>
    </message>
    <message>
        <source>Shell OS sandbox</source>
        <translation>جعبه‌شن سیستم‌عامل برای پوسته</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>خاموش</translation>
    </message>
    <message>
        <source>Soft (Job / rlimits)</source>
        <translation>نرم (Job / rlimits)</translation>
    </message>
    <message>
        <source>Restricted (fail-closed Job + tighter caps)</source>
        <translation>محدود (Job با شکست بسته + سقف‌های سخت‌تر)</translation>
    </message>
    <message>
        <source>Deny network-looking Shell commands unless escalated</source>
        <translation>منع فرمان‌های پوسته‌ای که شبیه دسترسی شبکه‌اند، مگر با ارتقای مجوز</translation>
    </message>
    <message>
        <source>Cloud protocol</source>
        <translation>پروتکل ابری</translation>
    </message>
    <message>
        <source>Both options use the same Connect agent.v1 wire. Rivode vs own-model routing is decided on the server from the selected model’s provider_type.</source>
        <translation>هر دو گزینه از یک سیم Connect agent.v1 استفاده می‌کنند. مسیریابی Rivode یا مدل اختصاصی روی سرور و بر پایهٔ provider_type مدل انتخاب‌شده تعیین می‌شود.</translation>
    </message>
    <message>
        <source>agent.v1 Connect</source>
        <translation>agent.v1 Connect</translation>
    </message>
    <message>
        <source>agent.v1 Connect (legacy label)</source>
        <translation>agent.v1 Connect (برچسب قدیمی)</translation>
    </message>
    <message>
        <source>Bring your own key (optional): keys stay on this device and are sent with each Agent request so vorlex-server can call your provider. Plan credits are not charged for BYOK turns. Rivode-pool models still use Vorlex accounts.</source>
        <translation>کلید خودتان را بیاورید (اختیاری): کلیدها روی همین دستگاه می‌مانند و با هر درخواست عامل فرستاده می‌شوند تا vorlex-server بتواند ارائه‌دهندهٔ شما را فراخوانی کند. برای نوبت‌های BYOK از اعتبار طرح کم نمی‌شود. مدل‌های مخزن Rivode همچنان از حساب‌های Vorlex استفاده می‌کنند.</translation>
    </message>
    <message>
        <source>Bring your own key</source>
        <translation>کلید خودتان را بیاورید</translation>
    </message>
    <message>
        <source>Use my OpenAI / OpenAI-compatible key</source>
        <translation>استفاده از کلید OpenAI یا سازگار با OpenAI من</translation>
    </message>
    <message>
        <source>OpenAI API key</source>
        <translation>کلید API اوپن‌ای‌آی</translation>
    </message>
    <message>
        <source>Override OpenAI base URL</source>
        <translation>جایگزینی نشانی پایهٔ OpenAI</translation>
    </message>
    <message>
        <source>Use my Anthropic key</source>
        <translation>استفاده از کلید Anthropic من</translation>
    </message>
    <message>
        <source>Anthropic API key</source>
        <translation>کلید API آنتروپیک</translation>
    </message>
    <message>
        <source>Use my Google AI key</source>
        <translation>استفاده از کلید Google AI من</translation>
    </message>
    <message>
        <source>Google AI API key</source>
        <translation>کلید API گوگل</translation>
    </message>
    <message>
        <source>Could not store the key.</source>
        <translation>ذخیرهٔ کلید ممکن نشد.</translation>
    </message>
    <message>
        <source>Refresh models</source>
        <translation>تازه‌سازی مدل‌ها</translation>
    </message>
    <message>
        <source>Available models</source>
        <translation>مدل‌های در دسترس</translation>
    </message>
    <message>
        <source>Every model from your plan is listed here. Uncheck to hide it from the composer picker. Check it again — or use Enable all — to restore it. Auto is always available.</source>
        <translation>همهٔ مدل‌های طرح شما اینجا فهرست شده‌اند. علامت را بردارید تا از انتخابگر نگارش پنهان شود. برای بازگرداندن دوباره علامت بزنید — یا «فعال‌سازی همه» را بزنید. «خودکار» همیشه در دسترس است.</translation>
    </message>
    <message>
        <source>Search models</source>
        <translation>جستجوی مدل‌ها</translation>
    </message>
    <message>
        <source>Sign in to load models for your plan.</source>
        <translation>برای بارگیری مدل‌های طرح خود وارد شوید.</translation>
    </message>
    <message>
        <source>%1 of %2 models are hidden from the chat picker. Check a model here to restore it.</source>
        <translation>%1 از %2 مدل در انتخابگر گفتگو پنهان است. برای بازگرداندن، مدل را اینجا علامت بزنید.</translation>
    </message>
    <message>
        <source>No models match that search. Try the model id or display name.</source>
        <translation>هیچ مدلی با این جستجو جور نیست. شناسه یا نام نمایشی مدل را امتحان کنید.</translation>
    </message>
    <message>
        <source>No enabled models in this list. Click Show all models to restore one.</source>
        <translation>هیچ مدل فعالی در این فهرست نیست. برای بازگرداندن یکی، «نمایش همهٔ مدل‌ها» را بزنید.</translation>
    </message>
    <message>
        <source>Show enabled only</source>
        <translation>فقط مدل‌های فعال</translation>
    </message>
    <message>
        <source>Show all models</source>
        <translation>نمایش همهٔ مدل‌ها</translation>
    </message>
    <message>
        <source>Enable all</source>
        <translation>فعال‌سازی همه</translation>
    </message>
    <message>
        <source>Sign in to load cloud models from vorlex-server.</source>
        <translation>برای بارگیری مدل‌های ابری از vorlex-server وارد شوید.</translation>
    </message>
    <message>
        <source>No models on the current plan.</source>
        <translation>طرح فعلی هیچ مدلی ندارد.</translation>
    </message>
    <message numerus="yes">
        <source>%n model(s) available on your plan.</source>
        <translation>
            <numerusform>%n مدل در طرح شما در دسترس است.</numerusform>
        </translation>
    </message>
    <message>
        <source>Could not load models: %1</source>
        <translation>بارگیری مدل‌ها ممکن نشد: %1</translation>
    </message>
    <message>
        <source>Use official Vorlex server (</source>
        <translation>استفاده از سرور رسمی ورلکس (</translation>
    </message>
    <message>
        <source>vorlex-server URL</source>
        <translation>نشانی vorlex-server</translation>
    </message>
    <message>
        <source>AI never talks to OpenAI directly. Official traffic uses HTTPS on port 443 (</source>
        <translation>هوش مصنوعی هرگز مستقیم با OpenAI گفتگو نمی‌کند. ترافیک رسمی از HTTPS روی درگاه ۴۴۳ استفاده می‌کند (</translation>
    </message>
    <message>
        <source>). Turn the switch off only for a custom deployment.</source>
        <translation>). این کلید را فقط برای استقرار سفارشی خاموش کنید.</translation>
    </message>
    <message>
        <source>Custom server mode is for advanced / self-hosted use only. Connecting to unknown sources may increase the risk of credential or data theft.</source>
        <translation>حالت سرور سفارشی فقط برای کاربرد پیشرفته یا میزبانی شخصی است. اتصال به منابع ناشناس ممکن است خطر سرقت اعتبارنامه یا داده را افزایش دهد.</translation>
    </message>
    <message>
        <source>Remote addresses must use HTTPS. Loopback HTTP (127.0.0.1) is allowed for local development.</source>
        <translation>نشانی‌های راه دور باید از HTTPS استفاده کنند. HTTP روی نشانی محلی (127.0.0.1) برای توسعهٔ محلی مجاز است.</translation>
    </message>
    <message>
        <source>Enable Local API</source>
        <translation>فعال‌سازی API محلی</translation>
    </message>
    <message>
        <source>Host</source>
        <translation>میزبان</translation>
    </message>
    <message>
        <source>The Local API listens on this computer only: use 127.0.0.1, localhost or ::1.</source>
        <translation>API محلی فقط روی همین رایانه گوش می‌دهد: از 127.0.0.1، localhost یا ::1 استفاده کنید.</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>درگاه</translation>
    </message>
    <message>
        <source>Local API exposes workspace and agent tools on loopback for automation. It is separate from cloud AI.</source>
        <translation>API محلی ابزارهای فضای کار و عامل را برای خودکارسازی روی نشانی محلی در دسترس می‌گذارد. این از هوش مصنوعی ابری جداست.</translation>
    </message>
    <message>
        <source>Web search provider</source>
        <translation>ارائه‌دهندهٔ جستجوی وب</translation>
    </message>
    <message>
        <source>DuckDuckGo (no key)</source>
        <translation>داک‌داک‌گو (بدون کلید)</translation>
    </message>
    <message>
        <source>Brave Search</source>
        <translation>جستجوی بریو</translation>
    </message>
    <message>
        <source>SerpAPI</source>
        <translation>SerpAPI</translation>
    </message>
    <message>
        <source>Web search API key</source>
        <translation>کلید API جستجوی وب</translation>
    </message>
    <message>
        <source>Custom vorlex-server</source>
        <translation>vorlex-server سفارشی</translation>
    </message>
    <message>
        <source>This option is for custom / self-hosted use only.

Connecting to unknown sources may increase the risk of credential or data theft. Continue only if you trust the server.</source>
        <translation>این گزینه فقط برای کاربرد سفارشی یا میزبانی شخصی است.

اتصال به منابع ناشناس ممکن است خطر سرقت اعتبارنامه یا داده را افزایش دهد. فقط اگر به سرور اعتماد دارید ادامه دهید.</translation>
    </message>
    <message>
        <source>Server name</source>
        <translation>نام سرور</translation>
    </message>
    <message>
        <source>Transport</source>
        <translation>روش اتصال</translation>
    </message>
    <message>
        <source>Command (stdio)</source>
        <translation>فرمان (stdio)</translation>
    </message>
    <message>
        <source>Args (space-separated)</source>
        <translation>آرگومان‌ها (با فاصله جدا شوند)</translation>
    </message>
    <message>
        <source>URL (SSE)</source>
        <translation>نشانی (SSE)</translation>
    </message>
    <message>
        <source>Add / update</source>
        <translation>افزودن / به‌روزرسانی</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>بارگذاری دوباره</translation>
    </message>
    <message>
        <source>Project .vorlex/mcp.json still overrides user servers with the same name. Reload reconnects stdio and SSE clients.</source>
        <translation>فایل ‎.vorlex/mcp.json‎ پروژه همچنان بر سرورهای هم‌نام کاربر مقدم است. بارگذاری دوباره، کلاینت‌های stdio و SSE را از نو وصل می‌کند.</translation>
    </message>
    <message>
        <source>Hooks</source>
        <translation>هوک‌ها</translation>
    </message>
    <message>
        <source>Reload hooks</source>
        <translation>بارگذاری دوبارهٔ هوک‌ها</translation>
    </message>
    <message>
        <source>User config: %1 · %2</source>
        <translation>پیکربندی کاربر: %1 · %2</translation>
    </message>
    <message>
        <source>Server name is required.</source>
        <translation>نام سرور لازم است.</translation>
    </message>
    <message>
        <source>SSE URL is required.</source>
        <translation>نشانی SSE لازم است.</translation>
    </message>
    <message>
        <source>stdio command is required.</source>
        <translation>فرمان stdio لازم است.</translation>
    </message>
    <message>
        <source>Saved %1. Starting servers…</source>
        <translation>%1 ذخیره شد. در حال راه‌اندازی سرورها…</translation>
    </message>
    <message>
        <source>Removed %1. Reloading…</source>
        <translation>%1 حذف شد. در حال بارگذاری دوباره…</translation>
    </message>
    <message>
        <source>Reloading MCP servers…</source>
        <translation>در حال بارگذاری دوبارهٔ سرورهای MCP…</translation>
    </message>
    <message>
        <source>Reloaded MCP servers.</source>
        <translation>سرورهای MCP دوباره بارگذاری شدند.</translation>
    </message>
    <message>
        <source>Loaded from ~/.vorlex/hooks.json (and project .vorlex/.rivode overlays).
Events: sessionStart, sessionEnd, before/after tool hooks.
</source>
        <translation>بارگذاری‌شده از ‎~/.vorlex/hooks.json‎ (و لایه‌های ‎.vorlex/.rivode‎ پروژه).
رویدادها: sessionStart، sessionEnd، هوک‌های پیش و پس از ابزار.
</translation>
    </message>
    <message>
        <source>%1, %2: %3</source>
        <translation>%1، %2: %3</translation>
    </message>
    <message>
        <source>No hooks registered yet.</source>
        <translation>هنوز هوکی ثبت نشده است.</translation>
    </message>
    <message>
        <source>New Skill</source>
        <translation>مهارت تازه</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>تازه‌سازی</translation>
    </message>
    <message>
        <source>No skills yet. Create a user or project skill to teach the agent a workflow.</source>
        <translation>هنوز مهارتی نیست. یک مهارت کاربر یا پروژه بسازید تا روشی را به عامل بیاموزید.</translation>
    </message>
    <message numerus="yes">
        <source>%n skill(s). User skills apply to every workspace; project skills stay in the repo.</source>
        <translation>
            <numerusform>%n مهارت. مهارت‌های کاربر در همهٔ فضاهای کاری به کار می‌روند؛ مهارت‌های پروژه در مخزن می‌مانند.</numerusform>
        </translation>
    </message>
    <message>
        <source>Project</source>
        <translation>پروژه</translation>
    </message>
    <message>
        <source>Built-in</source>
        <translation>داخلی</translation>
    </message>
    <message>
        <source>User</source>
        <translation>کاربر</translation>
    </message>
    <message>
        <source>Manual · %1</source>
        <translation>دستی · %1</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Delete Skill</source>
        <translation>حذف مهارت</translation>
    </message>
    <message>
        <source>Delete “%1”? This cannot be undone.</source>
        <translation>«%1» حذف شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <source>What this skill does and when to use it</source>
        <translation>این مهارت چه می‌کند و کی به کار می‌آید</translation>
    </message>
    <message>
        <source>User (~/.vorlex/skills)</source>
        <translation>کاربر (‎~/.vorlex/skills‎)</translation>
    </message>
    <message>
        <source>Project (.vorlex/skills)</source>
        <translation>پروژه (‎.vorlex/skills‎)</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>نام</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>توضیح</translation>
    </message>
    <message>
        <source>Location</source>
        <translation>جا</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>وارد شده‌اید</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>خروج</translation>
    </message>
    <message>
        <source>Not signed in</source>
        <translation>وارد نشده‌اید</translation>
    </message>
    <message>
        <source>Sign in to unlock cloud AI plans and models.</source>
        <translation>برای دسترسی به طرح‌ها و مدل‌های هوش مصنوعی ابری وارد شوید.</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>ورود</translation>
    </message>
    <message>
        <source>Sign in to see your active plan and remaining credits.</source>
        <translation>برای دیدن طرح فعال و اعتبار باقی‌مانده وارد شوید.</translation>
    </message>
    <message>
        <source>Wallet balance requires sign-in.</source>
        <translation>دیدن موجودی کیف پول به ورود نیاز دارد.</translation>
    </message>
    <message>
        <source>Entitlements unavailable: %1</source>
        <translation>دسترسی‌ها در دسترس نیست: %1</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>در دسترس نیست</translation>
    </message>
    <message>
        <source>Entitlement unavailable.</source>
        <translation>دسترسی در دسترس نیست.</translation>
    </message>
    <message>
        <source>Active: %1 · %2% remaining</source>
        <translation>فعال: %1 · %2٪ باقی‌مانده</translation>
    </message>
    <message>
        <source>Wallet balance: %1 · Spendable total: %2</source>
        <translation>موجودی کیف پول: %1 · کل قابل خرج: %2</translation>
    </message>
    <message>
        <source>Plan %1 · %2 plan credits · wallet %3</source>
        <translation>طرح %1 · %2 اعتبار طرح · کیف پول %3</translation>
    </message>
    <message>
        <source>No active subscription. Choose a plan below.</source>
        <translation>اشتراک فعالی ندارید. از پایین طرحی برگزینید.</translation>
    </message>
    <message>
        <source>Wallet: %1 credits</source>
        <translation>کیف پول: %1 اعتبار</translation>
    </message>
    <message>
        <source>No active plan — subscribe to use cloud AI.</source>
        <translation>طرح فعالی نیست — برای هوش مصنوعی ابری مشترک شوید.</translation>
    </message>
    <message>
        <source>Extra folders</source>
        <translation>پوشه‌های افزوده</translation>
    </message>
    <message>
        <source>Add secondary folders to this workspace (indexed as @extra/&lt;name&gt;/…). Open a primary folder first.</source>
        <translation>پوشه‌های جانبی را به این فضای کاری بیفزایید (با نشانی ‎@extra/&lt;name&gt;/…‎ نمایه می‌شوند). نخست یک پوشهٔ اصلی باز کنید.</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>افزودن پوشه</translation>
    </message>
    <message>
        <source>Import settings from VS Code</source>
        <translation>وارد کردن تنظیمات از VS Code</translation>
    </message>
    <message>
        <source>Create / edit .vorlexignore</source>
        <translation>ساختن / ویرایش ‎.vorlexignore‎</translation>
    </message>
    <message>
        <source>Run network diagnostics</source>
        <translation>اجرای عیب‌یابی شبکه</translation>
    </message>
    <message>
        <source>(No workspace open)</source>
        <translation>(فضای کاری باز نیست)</translation>
    </message>
    <message>
        <source>(None)</source>
        <translation>(هیچ)</translation>
    </message>
    <message>
        <source>Add Extra Folder</source>
        <translation>افزودن پوشهٔ جانبی</translation>
    </message>
    <message>
        <source>Could not add folder</source>
        <translation>افزودن پوشه ممکن نشد</translation>
    </message>
    <message>
        <source>Could not read VS Code settings at %1</source>
        <translation>تنظیمات VS Code در %1 خوانده نشد</translation>
    </message>
    <message>
        <source>Nothing was imported: %1 is not plain JSON.</source>
        <translation>چیزی وارد نشد: %1 یک JSON ساده نیست.</translation>
    </message>
    <message>
        <source>Nothing was imported: the VS Code theme has no match here.</source>
        <translation>چیزی وارد نشد: پوستهٔ VS Code اینجا همتایی ندارد.</translation>
    </message>
    <message>
        <source>Imported theme preferences from VS Code.</source>
        <translation>ترجیحات پوسته از VS Code وارد شد.</translation>
    </message>
    <message>
        <source>Open a workspace to edit .vorlexignore.</source>
        <translation>برای ویرایش ‎.vorlexignore‎ یک فضای کاری باز کنید.</translation>
    </message>
    <message>
        <source>Could not create .vorlexignore: %1</source>
        <translation>ساختن ‎.vorlexignore‎ ممکن نشد: %1</translation>
    </message>
    <message>
        <source>Pinging vorlex-server…</source>
        <translation>در حال آزمودن دسترسی به vorlex-server…</translation>
    </message>
    <message>
        <source>%1 تومان</source>
        <translation>%1 تومان</translation>
    </message>
    <message numerus="yes">
        <source>%n server(s)</source>
        <translation>
            <numerusform>%n سرور</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n event(s)</source>
        <translation>
            <numerusform>%n رویداد</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n command(s)</source>
        <translation>
            <numerusform>%n فرمان</numerusform>
        </translation>
    </message>
    <message>
        <source>Settings sections</source>
        <translation>بخش‌های تنظیمات</translation>
    </message>
    <message>
        <source>MCP servers</source>
        <translation>سرورهای MCP</translation>
    </message>
</context>
<context>
    <name>SettingsPrefsPanel</name>
    <message>
        <source>One entry per line</source>
        <translation>هر مورد در یک خط</translation>
    </message>
    <message>
        <source>%1 · synced to account</source>
        <translation>%1 · همگام با حساب کاربری</translation>
    </message>
</context>
<context>
    <name>UserPreferences</name>
    <message>
        <source>Account</source>
        <translation>حساب کاربری</translation>
    </message>
    <message>
        <source>Preferences</source>
        <translation>ترجیحات</translation>
    </message>
    <message>
        <source>Layout</source>
        <translation>چیدمان</translation>
    </message>
    <message>
        <source>Chrome</source>
        <translation>قاب پنجره</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>اعلان‌ها</translation>
    </message>
    <message>
        <source>System</source>
        <translation>سیستم</translation>
    </message>
    <message>
        <source>Updates</source>
        <translation>به‌روزرسانی‌ها</translation>
    </message>
    <message>
        <source>Conversation</source>
        <translation>گفتگو</translation>
    </message>
    <message>
        <source>Auto</source>
        <translation>خودکار</translation>
    </message>
    <message>
        <source>Auto-run</source>
        <translation>اجرای خودکار</translation>
    </message>
    <message>
        <source>Applying Changes</source>
        <translation>اعمال تغییرات</translation>
    </message>
    <message>
        <source>Agent Review</source>
        <translation>بازبینی عامل</translation>
    </message>
    <message>
        <source>Attribution</source>
        <translation>انتساب</translation>
    </message>
    <message>
        <source>Indexing</source>
        <translation>نمایه‌سازی</translation>
    </message>
    <message>
        <source>Rivode Tab</source>
        <translation>تب Rivode</translation>
    </message>
    <message>
        <source>Models</source>
        <translation>مدل‌ها</translation>
    </message>
    <message>
        <source>Usage</source>
        <translation>مصرف</translation>
    </message>
    <message>
        <source>Codebase</source>
        <translation>پایگاه کد</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>نادیده‌گیری</translation>
    </message>
    <message>
        <source>Docs</source>
        <translation>مستندات</translation>
    </message>
    <message>
        <source>LSP</source>
        <translation>LSP</translation>
    </message>
    <message>
        <source>Worktrees</source>
        <translation>worktreeها</translation>
    </message>
    <message>
        <source>HTTP</source>
        <translation>HTTP</translation>
    </message>
    <message>
        <source>Cloud Agents</source>
        <translation>عامل‌های ابری</translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation>عیب‌یابی</translation>
    </message>
    <message>
        <source>Editor</source>
        <translation>ویرایشگر</translation>
    </message>
    <message>
        <source>Privacy Mode</source>
        <translation>حالت حریم خصوصی</translation>
    </message>
    <message>
        <source>How Vorlex-server retains request metadata. No storage keeps only token counts.</source>
        <translation>فرادادهٔ درخواست‌ها در Vorlex-server چگونه نگه داشته شود. «بدون ذخیره‌سازی» فقط شمار توکن‌ها را نگه می‌دارد.</translation>
    </message>
    <message>
        <source>Hide email</source>
        <translation>پنهان کردن رایانامه</translation>
    </message>
    <message>
        <source>Hide your email address in shared links and exports.</source>
        <translation>نشانی رایانامهٔ شما در پیوندهای هم‌رسانی‌شده و خروجی‌ها پنهان شود.</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>نکته‌ها</translation>
    </message>
    <message>
        <source>Show empty-state tips and getting-started chips in Agents.</source>
        <translation>نکته‌های صفحهٔ خالی و دکمه‌های شروع کار در عامل‌ها نشان داده شوند.</translation>
    </message>
    <message>
        <source>Empty-state tips</source>
        <translation>نکته‌های صفحهٔ خالی</translation>
    </message>
    <message>
        <source>Show suggested prompts when a conversation is empty.</source>
        <translation>وقتی گفتگو خالی است، درخواست‌های پیشنهادی نشان داده شوند.</translation>
    </message>
    <message>
        <source>Completion Sound</source>
        <translation>صدای پایان کار</translation>
    </message>
    <message>
        <source>Play a sound when an agent finishes its turn.</source>
        <translation>وقتی عامل نوبتش را تمام می‌کند، صدایی پخش شود.</translation>
    </message>
    <message>
        <source>Custom chime path</source>
        <translation>مسیر صدای دلخواه</translation>
    </message>
    <message>
        <source>Optional local audio file for the completion sound. Empty uses the default beep.</source>
        <translation>پروندهٔ صوتی محلی اختیاری برای صدای پایان کار. خالی یعنی بوق پیش‌فرض.</translation>
    </message>
    <message>
        <source>Window Layout</source>
        <translation>چیدمان پنجره</translation>
    </message>
    <message>
        <source>Remember the last sidebar/panel layout or always start with the default.</source>
        <translation>آخرین چیدمان نوار کناری و پنل‌ها به خاطر سپرده شود یا همیشه با چیدمان پیش‌فرض شروع شود.</translation>
    </message>
    <message>
        <source>Title Bar</source>
        <translation>نوار عنوان</translation>
    </message>
    <message>
        <source>Show the title bar above the workbench.</source>
        <translation>نوار عنوان بالای میز کار نشان داده شود.</translation>
    </message>
    <message>
        <source>Status Bar</source>
        <translation>نوار وضعیت</translation>
    </message>
    <message>
        <source>Show the status bar at the bottom of the window.</source>
        <translation>نوار وضعیت پایین پنجره نشان داده شود.</translation>
    </message>
    <message>
        <source>Review Control Location</source>
        <translation>جای کنترل‌های بازبینی</translation>
    </message>
    <message>
        <source>Where agent file review (Accept/Reject) is shown.</source>
        <translation>بازبینی پرونده‌های عامل (پذیرش/رد) کجا نشان داده شود.</translation>
    </message>
    <message>
        <source>Auto-Hide Editor When Empty</source>
        <translation>پنهان شدن خودکار ویرایشگرِ خالی</translation>
    </message>
    <message>
        <source>Hide the editor area when no editor tab is open.</source>
        <translation>وقتی هیچ زبانهٔ ویرایشگری باز نیست، ناحیهٔ ویرایشگر پنهان شود.</translation>
    </message>
    <message>
        <source>Open Chat as Editor Tabs</source>
        <translation>باز کردن گفتگو در زبانه‌های ویرایشگر</translation>
    </message>
    <message>
        <source>Open agent conversations as editor tabs. Off keeps them in the Agents side panel only.</source>
        <translation>گفتگوهای عامل در زبانه‌های ویرایشگر باز شوند. خاموش یعنی فقط در پنل کناری عامل‌ها.</translation>
    </message>
    <message>
        <source>Pinned title actions</source>
        <translation>کنش‌های سنجاق‌شده در عنوان</translation>
    </message>
    <message>
        <source>Keep the main actions pinned in the title bar.</source>
        <translation>کنش‌های اصلی در نوار عنوان سنجاق بمانند.</translation>
    </message>
    <message>
        <source>Reduce transparency</source>
        <translation>کاهش شفافیت</translation>
    </message>
    <message>
        <source>Use solid backgrounds instead of translucent surfaces.</source>
        <translation>به جای سطح‌های نیمه‌شفاف، پس‌زمینهٔ یکدست به کار رود.</translation>
    </message>
    <message>
        <source>Font smoothing</source>
        <translation>نرم کردن قلم</translation>
    </message>
    <message>
        <source>Smooth the edges of interface fonts.</source>
        <translation>لبه‌های قلم‌های رابط نرم شوند.</translation>
    </message>
    <message>
        <source>Window Restoration</source>
        <translation>بازگردانی پنجره</translation>
    </message>
    <message>
        <source>Restore the last folder and window size on launch, or start empty.</source>
        <translation>هنگام اجرا آخرین پوشه و اندازهٔ پنجره بازگردانده شود، یا خالی شروع شود.</translation>
    </message>
    <message>
        <source>Continue Interrupted Agents</source>
        <translation>ادامهٔ عامل‌های نیمه‌کاره</translation>
    </message>
    <message>
        <source>Resume agents that were interrupted when Vorlex closed.</source>
        <translation>عامل‌هایی که با بسته شدن Vorlex نیمه‌کاره ماندند، ادامه یابند.</translation>
    </message>
    <message>
        <source>System Notifications</source>
        <translation>اعلان‌های سیستم</translation>
    </message>
    <message>
        <source>Show desktop notifications when an agent finishes or needs input.</source>
        <translation>وقتی عامل کارش را تمام می‌کند یا به ورودی نیاز دارد، اعلان میز کار نشان داده شود.</translation>
    </message>
    <message>
        <source>Warning Notifications</source>
        <translation>اعلان‌های هشدار</translation>
    </message>
    <message>
        <source>Also show desktop notifications for warnings.</source>
        <translation>برای هشدارها هم اعلان میز کار نشان داده شود.</translation>
    </message>
    <message>
        <source>Prefer notifications same as chat</source>
        <translation>اعلان‌ها مانند گفتگو</translation>
    </message>
    <message>
        <source>Skip desktop toasts when the conversation tab is already focused.</source>
        <translation>وقتی زبانهٔ گفتگو در کانون است، اعلان میز کار نشان داده نشود.</translation>
    </message>
    <message>
        <source>Product announcements</source>
        <translation>اطلاعیه‌های محصول</translation>
    </message>
    <message>
        <source>Show inbox, toasts, and banners for Vorlex product news such as new models.</source>
        <translation>صندوق پیام، اعلان‌ها و نوارهای خبری برای خبرهای Vorlex مانند مدل‌های تازه نشان داده شوند.</translation>
    </message>
    <message>
        <source>Keep This Computer Awake</source>
        <translation>بیدار نگه داشتن این رایانه</translation>
    </message>
    <message>
        <source>Prevent sleep while an agent is running.</source>
        <translation>تا وقتی عاملی در حال اجراست، رایانه به خواب نرود.</translation>
    </message>
    <message>
        <source>Remote Control</source>
        <translation>کنترل از راه دور</translation>
    </message>
    <message>
        <source>Enable the local HTTP/WebSocket control API.</source>
        <translation>رابط کنترلی محلی HTTP/WebSocket فعال شود.</translation>
    </message>
    <message>
        <source>Update Mode</source>
        <translation>حالت به‌روزرسانی</translation>
    </message>
    <message>
        <source>How Vorlex checks for new desktop builds (Rivode-style). In the background downloads them as they come; Manual only checks when you ask; Off disables checks.</source>
        <translation>ساخت‌های تازهٔ میز کار Vorlex چگونه بررسی شوند (به شیوهٔ Rivode). «در پس‌زمینه» آن‌ها را همان‌گاه بارگیری می‌کند؛ «دستی» فقط وقتی بخواهید بررسی می‌کند؛ «خاموش» بررسی را خاموش می‌کند.</translation>
    </message>
    <message>
        <source>Release Track</source>
        <translation>مسیر انتشار</translation>
    </message>
    <message>
        <source>Stable skips prerelease builds on the setup feed.</source>
        <translation>«پایدار» از ساخت‌های پیش‌انتشار در خوراک نصب می‌گذرد.</translation>
    </message>
    <message>
        <source>Include third-party plugins, skills, and other configs</source>
        <translation>شامل افزونه‌ها، مهارت‌ها و پیکربندی‌های شخص ثالث</translation>
    </message>
    <message>
        <source>Also load .claude, CLAUDE.md, and Copilot instruction files as rules.</source>
        <translation>پرونده‌های .claude، CLAUDE.md و دستورهای Copilot هم به عنوان قاعده بار شوند.</translation>
    </message>
    <message>
        <source>Default Environment</source>
        <translation>محیط پیش‌فرض</translation>
    </message>
    <message>
        <source>Where new agents run: this machine, last SSH host, or a cloud-style remote.</source>
        <translation>عامل‌های تازه کجا اجرا شوند: این رایانه، آخرین میزبان SSH یا یک میزبان دوردست ابری.</translation>
    </message>
    <message>
        <source>Default Model</source>
        <translation>مدل پیش‌فرض</translation>
    </message>
    <message>
        <source>Preferred cloud model for new conversations.</source>
        <translation>مدل ابری برگزیده برای گفتگوهای تازه.</translation>
    </message>
    <message>
        <source>Text Size</source>
        <translation>اندازهٔ متن</translation>
    </message>
    <message>
        <source>Scale agent transcript text (0.8–1.6).</source>
        <translation>مقیاس متن رونوشت عامل (۰٫۸ تا ۱٫۶).</translation>
    </message>
    <message>
        <source>Plan editor text size</source>
        <translation>اندازهٔ متن ویرایشگر طرح</translation>
    </message>
    <message>
        <source>Scale plan markdown in the transcript.</source>
        <translation>مقیاس مارک‌داون طرح در رونوشت.</translation>
    </message>
    <message>
        <source>Conversation Density</source>
        <translation>تراکم گفتگو</translation>
    </message>
    <message>
        <source>Compact tool cards and spacing in the agent transcript.</source>
        <translation>کارت‌های ابزار و فاصله‌ها در رونوشت عامل فشرده شوند.</translation>
    </message>
    <message>
        <source>Editor conversation density</source>
        <translation>تراکم گفتگو در ویرایشگر</translation>
    </message>
    <message>
        <source>Density when the agent is an editor tab.</source>
        <translation>تراکم وقتی عامل در زبانهٔ ویرایشگر است.</translation>
    </message>
    <message>
        <source>Chat max width</source>
        <translation>بیشترین پهنای گفتگو</translation>
    </message>
    <message>
        <source>Maximum transcript and composer width in pixels. 0 fills the open pane (responsive split views).</source>
        <translation>بیشترین پهنای رونوشت و نویسنده به پیکسل. ۰ کل قاب باز را پر می‌کند (نماهای تقسیم‌شدهٔ واکنش‌گرا).</translation>
    </message>
    <message>
        <source>Auto: Optimize For</source>
        <translation>خودکار: بهینه برای</translation>
    </message>
    <message>
        <source>When Auto is selected, prefer cheaper, balanced, or more capable models.</source>
        <translation>وقتی خودکار برگزیده است، مدل‌های ارزان‌تر، متعادل یا تواناتر ترجیح داده شوند.</translation>
    </message>
    <message>
        <source>New Messages</source>
        <translation>پیام‌های تازه</translation>
    </message>
    <message>
        <source>When the agent is already running: queue, interrupt, or send immediately.</source>
        <translation>وقتی عامل در حال اجراست: در صف بماند، کار را قطع کند یا فوراً فرستاده شود.</translation>
    </message>
    <message>
        <source>Manually Sent Messages from Queue</source>
        <translation>پیام‌های صف که دستی فرستاده می‌شوند</translation>
    </message>
    <message>
        <source>What happens when you click Send on a queued composer.</source>
        <translation>وقتی روی «فرستادن» نویسندهٔ در صف کلیک می‌کنید چه می‌شود.</translation>
    </message>
    <message>
        <source>Usage Summary</source>
        <translation>خلاصهٔ مصرف</translation>
    </message>
    <message>
        <source>Show token/credit usage after a turn.</source>
        <translation>پس از هر نوبت، مصرف توکن و اعتبار نشان داده شود.</translation>
    </message>
    <message>
        <source>Agent Autocomplete</source>
        <translation>تکمیل خودکار عامل</translation>
    </message>
    <message>
        <source>Suggest completions while you type in the agent composer.</source>
        <translation>هنگام نوشتن در نویسندهٔ عامل، تکمیل پیشنهاد شود.</translation>
    </message>
    <message>
        <source>Follow-Up Prompt Suggestions</source>
        <translation>پیشنهاد درخواست‌های بعدی</translation>
    </message>
    <message>
        <source>Suggest follow-up prompts after an agent turn.</source>
        <translation>پس از نوبت عامل، درخواست‌های بعدی پیشنهاد شوند.</translation>
    </message>
    <message>
        <source>Auto-Approve Mode Transitions</source>
        <translation>تأیید خودکار تغییر حالت</translation>
    </message>
    <message>
        <source>Let SwitchMode change Plan/Debug/Agent without asking.</source>
        <translation>SwitchMode بدون پرسش میان Plan/Debug/Agent جابه‌جا شود.</translation>
    </message>
    <message>
        <source>Voice Submit Keywords</source>
        <translation>کلیدواژه‌های فرستادن با صدا</translation>
    </message>
    <message>
        <source>Words that submit the composer when spoken.</source>
        <translation>واژه‌هایی که گفتنشان نویسنده را می‌فرستد.</translation>
    </message>
    <message>
        <source>Wrap code blocks</source>
        <translation>شکستن خط در بلوک‌های کد</translation>
    </message>
    <message>
        <source>Wrap long lines in code blocks of the transcript.</source>
        <translation>خط‌های بلند در بلوک‌های کد رونوشت شکسته شوند.</translation>
    </message>
    <message>
        <source>File picker in composer</source>
        <translation>انتخابگر پرونده در نویسنده</translation>
    </message>
    <message>
        <source>Ctrl+P in the composer opens the workspace file picker for attachments.</source>
        <translation>Ctrl+P در نویسنده انتخابگر پرونده‌های فضای کار را برای پیوست باز می‌کند.</translation>
    </message>
    <message>
        <source>Auto-save non-agent composers</source>
        <translation>ذخیرهٔ خودکار نویسنده‌های غیرعامل</translation>
    </message>
    <message>
        <source>Persist draft composer text for Plan/Ask modes.</source>
        <translation>پیش‌نویس نویسنده در حالت‌های Plan/Ask نگه داشته شود.</translation>
    </message>
    <message>
        <source>Subagent model</source>
        <translation>مدل زیرعامل</translation>
    </message>
    <message>
        <source>Model id for Task/subagent runs. Empty uses the parent conversation model.</source>
        <translation>شناسهٔ مدل برای اجرای Task/زیرعامل. خالی یعنی مدل گفتگوی والد.</translation>
    </message>
    <message>
        <source>File-Deletion Protection</source>
        <translation>محافظت از حذف پرونده</translation>
    </message>
    <message>
        <source>Require approval before the agent deletes files.</source>
        <translation>پیش از آن‌که عامل پرونده‌ای را حذف کند، تأیید لازم باشد.</translation>
    </message>
    <message>
        <source>External-File Protection</source>
        <translation>محافظت از پرونده‌های بیرونی</translation>
    </message>
    <message>
        <source>Block writes and deletes outside the workspace unless allowed.</source>
        <translation>نوشتن و حذف بیرون از فضای کار، مگر با اجازه، مسدود شود.</translation>
    </message>
    <message>
        <source>Auto-Run Network Access</source>
        <translation>اجرای خودکار دسترسی شبکه</translation>
    </message>
    <message>
        <source>Whether network tools auto-run, always ask, or follow the permission mode.</source>
        <translation>ابزارهای شبکه خودکار اجرا شوند، همیشه بپرسند یا از حالت مجوز پیروی کنند.</translation>
    </message>
    <message>
        <source>Smart Allowlist</source>
        <translation>فهرست مجاز هوشمند</translation>
    </message>
    <message>
        <source>Command prefixes that auto-run without asking.</source>
        <translation>پیشوندهای فرمان که بدون پرسش خودکار اجرا می‌شوند.</translation>
    </message>
    <message>
        <source>Command Allowlist</source>
        <translation>فهرست مجاز فرمان‌ها</translation>
    </message>
    <message>
        <source>If non-empty, Shell commands must start with one of these prefixes.</source>
        <translation>اگر خالی نباشد، فرمان‌های Shell باید با یکی از این پیشوندها آغاز شوند.</translation>
    </message>
    <message>
        <source>MCP Allowlist</source>
        <translation>فهرست مجاز MCP</translation>
    </message>
    <message>
        <source>MCP namespaces that may auto-run. Empty + protection on means ask first.</source>
        <translation>فضاهای نام MCP که می‌توانند خودکار اجرا شوند. خالی با محافظت روشن یعنی نخست پرسیده شود.</translation>
    </message>
    <message>
        <source>Fetch Domain Allowlist</source>
        <translation>فهرست مجاز دامنه‌های واکشی</translation>
    </message>
    <message>
        <source>Hosts Web Fetch may contact. Empty allows any host. Entries like *.example.com also match its subdomains.</source>
        <translation>میزبان‌هایی که Web Fetch می‌تواند با آن‌ها تماس بگیرد. خالی یعنی هر میزبانی. موردی مانند *.example.com زیردامنه‌هایش را هم در بر می‌گیرد.</translation>
    </message>
    <message>
        <source>Read Allowlist</source>
        <translation>فهرست مجاز خواندن</translation>
    </message>
    <message>
        <source>If non-empty, Read is limited to matching paths.</source>
        <translation>اگر خالی نباشد، Read به مسیرهای منطبق محدود می‌شود.</translation>
    </message>
    <message>
        <source>MCP Tools Protection</source>
        <translation>محافظت از ابزارهای MCP</translation>
    </message>
    <message>
        <source>Require approval for MCP tools unless the namespace is allowlisted.</source>
        <translation>ابزارهای MCP تأیید بخواهند، مگر فضای نامشان در فهرست مجاز باشد.</translation>
    </message>
    <message>
        <source>Web Search Tool</source>
        <translation>ابزار جستجوی وب</translation>
    </message>
    <message>
        <source>Let the agent search the web.</source>
        <translation>عامل بتواند در وب جستجو کند.</translation>
    </message>
    <message>
        <source>Auto-Accept Web Search</source>
        <translation>پذیرش خودکار جستجوی وب</translation>
    </message>
    <message>
        <source>Run Web Search without asking when the tool is enabled.</source>
        <translation>وقتی ابزار فعال است، Web Search بدون پرسش اجرا شود.</translation>
    </message>
    <message>
        <source>Web Fetch Tool</source>
        <translation>ابزار واکشی وب</translation>
    </message>
    <message>
        <source>Let the agent fetch web pages.</source>
        <translation>عامل بتواند صفحه‌های وب را واکشی کند.</translation>
    </message>
    <message>
        <source>Wait for MCP Authentication</source>
        <translation>انتظار برای احراز هویت MCP</translation>
    </message>
    <message>
        <source>Block MCP calls until the server reports ready/authenticated.</source>
        <translation>فراخوانی‌های MCP تا وقتی کارساز آماده/احراز هویت‌شده اعلام کند، نگه داشته شوند.</translation>
    </message>
    <message>
        <source>Review before apply</source>
        <translation>بازبینی پیش از اعمال</translation>
    </message>
    <message>
        <source>Stage agent writes in memory for Accept before writing to disk. Off by default (Rivode-style): Write/Edit apply immediately; Keep/Revert review afterward.</source>
        <translation>نوشته‌های عامل پیش از نوشتن روی دیسک برای پذیرش در حافظه نگه داشته شوند. پیش‌فرض خاموش (به شیوهٔ Rivode): Write/Edit فوراً اعمال می‌شوند و بازبینی Keep/Revert پس از آن است.</translation>
    </message>
    <message>
        <source>Auto Format on Agent Finish</source>
        <translation>قالب‌بندی خودکار در پایان کار عامل</translation>
    </message>
    <message>
        <source>Run LSP format on files the agent changed when the turn ends.</source>
        <translation>در پایان نوبت، قالب‌بندی LSP روی پرونده‌هایی که عامل تغییر داده اجرا شود.</translation>
    </message>
    <message>
        <source>Themed inline diff background</source>
        <translation>پس‌زمینهٔ رنگی تفاوت درون‌خطی</translation>
    </message>
    <message>
        <source>Tint inline diff backgrounds with the theme colours.</source>
        <translation>پس‌زمینهٔ تفاوت‌های درون‌خطی با رنگ‌های پوسته رنگ شوند.</translation>
    </message>
    <message>
        <source>Inline-diff performance protection</source>
        <translation>محافظت از کارایی تفاوت درون‌خطی</translation>
    </message>
    <message>
        <source>Skip heavy diff highlighting for very large agent edits.</source>
        <translation>برای ویرایش‌های بسیار بزرگ عامل، رنگ‌آمیزی سنگین تفاوت انجام نشود.</translation>
    </message>
    <message>
        <source>Legacy Terminal Tool</source>
        <translation>ابزار پایانهٔ قدیمی</translation>
    </message>
    <message>
        <source>Prefer the older one-shot terminal tool instead of the session Shell tool.</source>
        <translation>به جای ابزار Shell نشست‌دار، ابزار پایانهٔ یک‌بارهٔ قدیمی ترجیح داده شود.</translation>
    </message>
    <message>
        <source>Toolbar on Selection</source>
        <translation>نوار ابزار هنگام گزینش</translation>
    </message>
    <message>
        <source>Show the AI toolbar when you select text in the editor.</source>
        <translation>وقتی در ویرایشگر متنی را برمی‌گزینید، نوار ابزار هوش مصنوعی نشان داده شود.</translation>
    </message>
    <message>
        <source>Terminal preview box</source>
        <translation>کادر پیش‌نمایش پایانه</translation>
    </message>
    <message>
        <source>Show a confirmation preview before inserting AI text into the terminal.</source>
        <translation>پیش از درج متن هوش مصنوعی در پایانه، پیش‌نمایشی برای تأیید نشان داده شود.</translation>
    </message>
    <message>
        <source>Terminal AI checks</source>
        <translation>بررسی‌های هوش مصنوعی پایانه</translation>
    </message>
    <message>
        <source>Warn before running agent-generated terminal commands that look destructive.</source>
        <translation>پیش از اجرای فرمان‌های پایانهٔ ساختهٔ عامل که ویرانگر به نظر می‌رسند، هشدار داده شود.</translation>
    </message>
    <message>
        <source>Start Agent Review on Commit</source>
        <translation>آغاز بازبینی عامل هنگام ثبت</translation>
    </message>
    <message>
        <source>Open an agent review of the staged diff after you commit.</source>
        <translation>پس از ثبت، بازبینی عامل روی تفاوت آماده‌شده باز شود.</translation>
    </message>
    <message>
        <source>Auto-Run on Agent Finish</source>
        <translation>اجرای خودکار در پایان کار عامل</translation>
    </message>
    <message>
        <source>Start a review of files the agent changed when the turn ends.</source>
        <translation>در پایان نوبت، بازبینی پرونده‌هایی که عامل تغییر داده آغاز شود.</translation>
    </message>
    <message>
        <source>Include Submodules in Agent Review</source>
        <translation>شامل زیرماژول‌ها در بازبینی عامل</translation>
    </message>
    <message>
        <source>Also review changes inside git submodules.</source>
        <translation>تغییرهای درون زیرماژول‌های git هم بازبینی شوند.</translation>
    </message>
    <message>
        <source>Include Untracked Files in Agent Review</source>
        <translation>شامل پرونده‌های ردیابی‌نشده در بازبینی عامل</translation>
    </message>
    <message>
        <source>Also review files that git does not track yet.</source>
        <translation>پرونده‌هایی که git هنوز ردیابی نمی‌کند هم بازبینی شوند.</translation>
    </message>
    <message>
        <source>Default Approach</source>
        <translation>رویکرد پیش‌فرض</translation>
    </message>
    <message>
        <source>How thorough the generated review prompt is.</source>
        <translation>درخواست بازبینیِ ساخته‌شده چقدر دقیق باشد.</translation>
    </message>
    <message>
        <source>Commit Attribution</source>
        <translation>انتساب ثبت</translation>
    </message>
    <message>
        <source>Trailer written on commits created from Vorlex.</source>
        <translation>پانوشتی که روی ثبت‌های ساخته‌شده از Vorlex نوشته می‌شود.</translation>
    </message>
    <message>
        <source>PR Attribution</source>
        <translation>انتساب PR</translation>
    </message>
    <message>
        <source>Attribution appended when opening a pull-request URL.</source>
        <translation>انتسابی که هنگام باز کردن نشانی درخواست ادغام افزوده می‌شود.</translation>
    </message>
    <message>
        <source>Branch Prefix</source>
        <translation>پیشوند شاخه</translation>
    </message>
    <message>
        <source>Prefix applied when creating branches from Source Control.</source>
        <translation>پیشوندی که هنگام ساختن شاخه از کنترل منبع به کار می‌رود.</translation>
    </message>
    <message>
        <source>PR Link Destination</source>
        <translation>مقصد پیوند PR</translation>
    </message>
    <message>
        <source>Open GitHub/GitLab PR links in the browser or try the in-app editor.</source>
        <translation>پیوندهای PR در GitHub/GitLab در مرورگر باز شوند یا ویرایشگر درون برنامه آزموده شود.</translation>
    </message>
    <message>
        <source>Index git history</source>
        <translation>نمایه‌سازی تاریخچهٔ git</translation>
    </message>
    <message>
        <source>Include recent commit messages in codebase retrieval.</source>
        <translation>پیام‌های ثبت اخیر در بازیابی پایگاه کد گنجانده شوند.</translation>
    </message>
    <message>
        <source>Editor Tab completions</source>
        <translation>تکمیل‌های Tab در ویرایشگر</translation>
    </message>
    <message>
        <source>Offer inline AI completions while you type in the editor.</source>
        <translation>هنگام نوشتن در ویرایشگر، تکمیل‌های درون‌خطی هوش مصنوعی پیشنهاد شوند.</translation>
    </message>
    <message>
        <source>Suggestions While Commenting</source>
        <translation>پیشنهاد هنگام نوشتن توضیح</translation>
    </message>
    <message>
        <source>Offer completions inside comments.</source>
        <translation>درون توضیح‌ها هم تکمیل پیشنهاد شود.</translation>
    </message>
    <message>
        <source>Whitespace-Only Suggestions</source>
        <translation>پیشنهادهای فقط فاصله</translation>
    </message>
    <message>
        <source>Offer completions that only change white space.</source>
        <translation>تکمیل‌هایی که فقط فاصله‌ها را تغییر می‌دهند هم پیشنهاد شوند.</translation>
    </message>
    <message>
        <source>Partial Accepts</source>
        <translation>پذیرش بخشی</translation>
    </message>
    <message>
        <source>Ctrl+Right accepts the next word of a completion.</source>
        <translation>Ctrl+Right واژهٔ بعدی تکمیل را می‌پذیرد.</translation>
    </message>
    <message>
        <source>Disabled languages</source>
        <translation>زبان‌های غیرفعال</translation>
    </message>
    <message>
        <source>File extensions (without dot) that should not request completions.</source>
        <translation>پسوندهای پرونده (بی نقطه) که نباید تکمیل بخواهند.</translation>
    </message>
    <message>
        <source>Ignored Files</source>
        <translation>پرونده‌های نادیده‌گرفته</translation>
    </message>
    <message>
        <source>Glob patterns that skip Tab completions.</source>
        <translation>الگوهای glob که تکمیل‌های Tab را کنار می‌گذارند.</translation>
    </message>
    <message>
        <source>Auto Import for Python</source>
        <translation>درون‌ریزی خودکار برای Python</translation>
    </message>
    <message>
        <source>Prefer LSP additionalTextEdits (imports) when accepting Python completions.</source>
        <translation>هنگام پذیرش تکمیل‌های Python، additionalTextEdits از LSP (درون‌ریزی‌ها) ترجیح داده شود.</translation>
    </message>
    <message>
        <source>Enabled models list</source>
        <translation>فهرست مدل‌های فعال</translation>
    </message>
    <message>
        <source>If non-empty, only these model ids from your plan are offered.</source>
        <translation>اگر خالی نباشد، فقط این شناسه‌های مدل از طرح شما پیشنهاد می‌شوند.</translation>
    </message>
    <message>
        <source>On-Demand Usage</source>
        <translation>مصرف درخواستی</translation>
    </message>
    <message>
        <source>Allow requests after included plan credits are exhausted, using prepaid wallet credits. Optional Monthly Limit (cents) can cap total usage.</source>
        <translation>پس از تمام شدن اعتبار طرح، درخواست‌ها با اعتبار پیش‌پرداخت کیف پول ادامه یابند. سقف ماهانهٔ اختیاری (سنت) می‌تواند کل مصرف را محدود کند.</translation>
    </message>
    <message>
        <source>Monthly Limit (cents)</source>
        <translation>سقف ماهانه (سنت)</translation>
    </message>
    <message>
        <source>Personal cap (credit×100). 0 means no extra cap. If set above 0, requests stop when used credits × 100 reach this value.</source>
        <translation>سقف شخصی (اعتبار×۱۰۰). ۰ یعنی سقف اضافه‌ای نیست. اگر بیش از ۰ باشد، وقتی اعتبار مصرف‌شده × ۱۰۰ به این مقدار برسد درخواست‌ها می‌ایستند.</translation>
    </message>
    <message>
        <source>Codebase Indexing</source>
        <translation>نمایه‌سازی پایگاه کد</translation>
    </message>
    <message>
        <source>Index this workspace for semantic search.</source>
        <translation>این فضای کار برای جستجوی معنایی نمایه شود.</translation>
    </message>
    <message>
        <source>Index Repositories for Instant Grep</source>
        <translation>نمایه‌سازی مخزن‌ها برای grep فوری</translation>
    </message>
    <message>
        <source>Keep an index of the workspace for fast text search.</source>
        <translation>نمایه‌ای از فضای کار برای جستجوی سریع متن نگه داشته شود.</translation>
    </message>
    <message>
        <source>Team-Level Repository Control</source>
        <translation>کنترل مخزن در سطح تیم</translation>
    </message>
    <message>
        <source>Repository name/path globs that should not be indexed.</source>
        <translation>الگوهای glob نام یا مسیر مخزن‌هایی که نباید نمایه شوند.</translation>
    </message>
    <message>
        <source>Include commits with files</source>
        <translation>شامل ثبت‌ها همراه پرونده‌ها</translation>
    </message>
    <message>
        <source>Include commit history in codebase retrieval.</source>
        <translation>تاریخچهٔ ثبت‌ها در بازیابی پایگاه کد گنجانده شود.</translation>
    </message>
    <message>
        <source>Hierarchical ignore</source>
        <translation>نادیده‌گیری سلسله‌مراتبی</translation>
    </message>
    <message>
        <source>Walk parent folders for extra .vorlexignore / .zazodurazizi files.</source>
        <translation>پوشه‌های والد برای یافتن پرونده‌های .vorlexignore / .zazodurazizi بیشتر پیموده شوند.</translation>
    </message>
    <message>
        <source>Ignore Symlinks in Ignore Search</source>
        <translation>نادیده گرفتن پیوندهای نمادین در جستجوی نادیده‌گیری</translation>
    </message>
    <message>
        <source>Skip symlink ignore files when discovering ignore rules.</source>
        <translation>هنگام یافتن قاعده‌های نادیده‌گیری، پرونده‌های نادیده‌گیریِ پیوند نمادین کنار گذاشته شوند.</translation>
    </message>
    <message>
        <source>Global ignore list</source>
        <translation>فهرست نادیده‌گیری سراسری</translation>
    </message>
    <message>
        <source>Extra gitignore-style patterns applied on this machine.</source>
        <translation>الگوهای بیشتر به شیوهٔ gitignore که روی این رایانه به کار می‌روند.</translation>
    </message>
    <message>
        <source>Documentation URLs injected into agent context.</source>
        <translation>نشانی‌های مستنداتی که به زمینهٔ عامل افزوده می‌شوند.</translation>
    </message>
    <message>
        <source>Enable LSPs</source>
        <translation>فعال کردن LSPها</translation>
    </message>
    <message>
        <source>Start language servers for the open workspace.</source>
        <translation>کارسازهای زبان برای فضای کار باز آغاز شوند.</translation>
    </message>
    <message>
        <source>Enable LSPs for Worktrees</source>
        <translation>فعال کردن LSPها برای worktreeها</translation>
    </message>
    <message>
        <source>Also start language servers for agent worktrees.</source>
        <translation>کارسازهای زبان برای worktreeهای عامل هم آغاز شوند.</translation>
    </message>
    <message>
        <source>Format on Save</source>
        <translation>قالب‌بندی هنگام ذخیره</translation>
    </message>
    <message>
        <source>Format a file with its language server when you save it.</source>
        <translation>هنگام ذخیره، پرونده با کارساز زبانش قالب‌بندی شود.</translation>
    </message>
    <message>
        <source>Maximum Local LSP Workspaces</source>
        <translation>بیشترین فضاهای کار LSP محلی</translation>
    </message>
    <message>
        <source>Cap concurrent local language-server workspaces in this process.</source>
        <translation>سقف فضاهای کار هم‌زمان کارساز زبان محلی در این فرایند.</translation>
    </message>
    <message>
        <source>Maximum Remote LSP Workspaces</source>
        <translation>بیشترین فضاهای کار LSP دوردست</translation>
    </message>
    <message>
        <source>Cap concurrent remote language-server sessions.</source>
        <translation>سقف نشست‌های هم‌زمان کارساز زبان دوردست.</translation>
    </message>
    <message>
        <source>Worktree max count</source>
        <translation>بیشترین شمار worktree</translation>
    </message>
    <message>
        <source>Maximum git worktrees Vorlex will create for this repo.</source>
        <translation>بیشترین شمار worktreeهای git که Vorlex برای این مخزن می‌سازد.</translation>
    </message>
    <message>
        <source>Worktree cleanup interval</source>
        <translation>فاصلهٔ پاک‌سازی worktree</translation>
    </message>
    <message>
        <source>Hours between automatic git worktree prune. 0 disables.</source>
        <translation>ساعت‌های میان هرس خودکار worktreeهای git. ۰ خاموش می‌کند.</translation>
    </message>
    <message>
        <source>Worktrees max size</source>
        <translation>بیشترین اندازهٔ worktreeها</translation>
    </message>
    <message>
        <source>Skip creating a worktree if the repo is larger than this many GB. 0 is unlimited.</source>
        <translation>اگر مخزن بزرگ‌تر از این چند گیگابایت باشد، worktree ساخته نشود. ۰ یعنی بی‌حد.</translation>
    </message>
    <message>
        <source>HTTP Compatibility Mode</source>
        <translation>حالت سازگاری HTTP</translation>
    </message>
    <message>
        <source>Disable HTTP/2 on requests to vorlex-server.</source>
        <translation>HTTP/2 در درخواست‌ها به vorlex-server خاموش شود.</translation>
    </message>
    <message>
        <source>Disable HTTP/1.1 SSE</source>
        <translation>خاموش کردن SSE روی HTTP/1.1</translation>
    </message>
    <message>
        <source>No longer applied: agent streams keep to HTTP/1.1, where what they hold in memory stays bounded.</source>
        <translation>دیگر به کار نمی‌رود: جریان‌های عامل روی HTTP/1.1 می‌مانند، جایی که آنچه در حافظه نگه می‌دارند محدود می‌ماند.</translation>
    </message>
    <message>
        <source>Debug timeout prevention</source>
        <translation>جلوگیری از مهلت در اشکال‌زدایی</translation>
    </message>
    <message>
        <source>Use longer network timeouts while debugging slow models.</source>
        <translation>هنگام اشکال‌زدایی مدل‌های کند، مهلت‌های شبکهٔ بلندتر به کار رود.</translation>
    </message>
    <message>
        <source>Required Domains</source>
        <translation>دامنه‌های الزامی</translation>
    </message>
    <message>
        <source>If non-empty, vorlex-server must be one of these hosts.</source>
        <translation>اگر خالی نباشد، vorlex-server باید یکی از این میزبان‌ها باشد.</translation>
    </message>
    <message>
        <source>Default cloud model</source>
        <translation>مدل ابری پیش‌فرض</translation>
    </message>
    <message>
        <source>Model to prefer when Default Environment is cloud.</source>
        <translation>مدلی که وقتی محیط پیش‌فرض ابری است ترجیح داده می‌شود.</translation>
    </message>
    <message>
        <source>Default cloud repo</source>
        <translation>مخزن ابری پیش‌فرض</translation>
    </message>
    <message>
        <source>Repository hint used when starting a remote/cloud-style agent.</source>
        <translation>راهنمای مخزن هنگام آغاز عامل دوردست یا ابری.</translation>
    </message>
    <message>
        <source>Default cloud branch</source>
        <translation>شاخهٔ ابری پیش‌فرض</translation>
    </message>
    <message>
        <source>Base branch hint for remote/cloud-style agents.</source>
        <translation>راهنمای شاخهٔ پایه برای عامل‌های دوردست یا ابری.</translation>
    </message>
    <message>
        <source>Network access mode</source>
        <translation>حالت دسترسی شبکه</translation>
    </message>
    <message>
        <source>Network policy for remote/cloud-style agents.</source>
        <translation>سیاست شبکه برای عامل‌های دوردست یا ابری.</translation>
    </message>
    <message>
        <source>Local Trace Mode</source>
        <translation>حالت ردگیری محلی</translation>
    </message>
    <message>
        <source>Write agent request/response traces under the app data traces folder.</source>
        <translation>ردهای درخواست و پاسخ عامل در پوشهٔ traces دادهٔ برنامه نوشته شوند.</translation>
    </message>
    <message>
        <source>Crash and hang reporting</source>
        <translation>گزارش فروپاشی و گیر کردن</translation>
    </message>
    <message>
        <source>Send anonymized crash and UI hang reports to vorlex-server so issues can be fixed.</source>
        <translation>گزارش‌های بی‌نام فروپاشی و گیر کردن رابط به vorlex-server فرستاده شوند تا مشکل‌ها رفع شوند.</translation>
    </message>
    <message>
        <source>UI hang threshold (ms)</source>
        <translation>آستانهٔ گیر کردن رابط (میلی‌ثانیه)</translation>
    </message>
    <message>
        <source>Report a hang if the UI thread does not respond for this many milliseconds.</source>
        <translation>اگر رشتهٔ رابط این چند میلی‌ثانیه پاسخ ندهد، گیر کردن گزارش شود.</translation>
    </message>
    <message>
        <source>Continuous RPC File Recording</source>
        <translation>ضبط پیوستهٔ RPC در پرونده</translation>
    </message>
    <message>
        <source>Log vorlex-server HTTP calls to a local folder.</source>
        <translation>فراخوانی‌های HTTP به vorlex-server در پوشه‌ای محلی ثبت شوند.</translation>
    </message>
    <message>
        <source>RPC Log Folder</source>
        <translation>پوشهٔ گزارش RPC</translation>
    </message>
    <message>
        <source>Folder for RPC logs. Empty uses the app data rpc-logs directory.</source>
        <translation>پوشهٔ گزارش‌های RPC. خالی یعنی پوشهٔ rpc-logs دادهٔ برنامه.</translation>
    </message>
    <message>
        <source>Leak Detection</source>
        <translation>شناسایی نشت</translation>
    </message>
    <message>
        <source>Redact likely secrets in tool output and log a warning.</source>
        <translation>رازهای احتمالی در خروجی ابزار پوشانده شوند و هشداری ثبت شود.</translation>
    </message>
    <message>
        <source>Force View Zones</source>
        <translation>اجبار ناحیه‌های نما</translation>
    </message>
    <message>
        <source>Always show inline diffs as view zones in the editor.</source>
        <translation>تفاوت‌های درون‌خطی همیشه به صورت ناحیه‌های نما در ویرایشگر نشان داده شوند.</translation>
    </message>
    <message>
        <source>Show View Zone When Preview Box Is Clipped</source>
        <translation>نمایش ناحیهٔ نما وقتی کادر پیش‌نمایش بریده است</translation>
    </message>
    <message>
        <source>Show the view zone when the preview box would be clipped.</source>
        <translation>وقتی کادر پیش‌نمایش بریده می‌شود، ناحیهٔ نما نشان داده شود.</translation>
    </message>
    <message>
        <source>Escape focuses the editor when you have a diff</source>
        <translation>Escape در حضور تفاوت، کانون را به ویرایشگر می‌برد</translation>
    </message>
    <message>
        <source>Escape returns focus to the editor while an inline diff is shown.</source>
        <translation>تا وقتی تفاوتی درون‌خطی نشان داده می‌شود، Escape کانون را به ویرایشگر برمی‌گرداند.</translation>
    </message>
    <message>
        <source>Embedding Model</source>
        <translation>مدل جاسازی</translation>
    </message>
    <message>
        <source>Local embedding backend for semantic search.</source>
        <translation>پشتیبان جاسازی محلی برای جستجوی معنایی.</translation>
    </message>
    <message>
        <source>Enable shadow workspace</source>
        <translation>فعال کردن فضای کار سایه</translation>
    </message>
    <message>
        <source>Force agent writes through pending Accept/Reject instead of applying immediately (overrides Rivode-style apply-now).</source>
        <translation>نوشته‌های عامل به جای اعمال فوری از مسیر پذیرش/رد در انتظار بگذرند (به جای اعمال فوری به شیوهٔ Rivode).</translation>
    </message>
    <message>
        <source>Jump on diff accept</source>
        <translation>پرش پس از پذیرش تفاوت</translation>
    </message>
    <message>
        <source>Move to the next change after you accept a diff.</source>
        <translation>پس از پذیرش یک تفاوت، به تغییر بعدی برود.</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>خاموش</translation>
    </message>
    <message>
        <source>No training</source>
        <translation>بدون آموزش</translation>
    </message>
    <message>
        <source>No storage</source>
        <translation>بدون ذخیره‌سازی</translation>
    </message>
    <message>
        <source>Remember the last layout</source>
        <translation>آخرین چیدمان به خاطر سپرده شود</translation>
    </message>
    <message>
        <source>Default layout</source>
        <translation>چیدمان پیش‌فرض</translation>
    </message>
    <message>
        <source>Side bar</source>
        <translation>نوار کناری</translation>
    </message>
    <message>
        <source>Restore the last window</source>
        <translation>بازگرداندن آخرین پنجره</translation>
    </message>
    <message>
        <source>Start empty</source>
        <translation>شروع خالی</translation>
    </message>
    <message>
        <source>In the background</source>
        <translation>در پس‌زمینه</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>دستی</translation>
    </message>
    <message>
        <source>At start</source>
        <translation>هنگام شروع</translation>
    </message>
    <message>
        <source>Install on quit</source>
        <translation>نصب هنگام خروج</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>پایدار</translation>
    </message>
    <message>
        <source>Prerelease</source>
        <translation>پیش‌انتشار</translation>
    </message>
    <message>
        <source>This machine</source>
        <translation>همین رایانه</translation>
    </message>
    <message>
        <source>Last SSH host</source>
        <translation>آخرین میزبان SSH</translation>
    </message>
    <message>
        <source>Cloud</source>
        <translation>ابری</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>پیش‌فرض</translation>
    </message>
    <message>
        <source>Compact</source>
        <translation>فشرده</translation>
    </message>
    <message>
        <source>Cost</source>
        <translation>هزینه</translation>
    </message>
    <message>
        <source>Balanced</source>
        <translation>متعادل</translation>
    </message>
    <message>
        <source>Intelligence</source>
        <translation>هوشمندی</translation>
    </message>
    <message>
        <source>Queue</source>
        <translation>صف</translation>
    </message>
    <message>
        <source>Interrupt</source>
        <translation>قطع کار</translation>
    </message>
    <message>
        <source>Send now</source>
        <translation>هم‌اکنون بفرست</translation>
    </message>
    <message>
        <source>Always</source>
        <translation>همیشه</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>هرگز</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>اجازه</translation>
    </message>
    <message>
        <source>Always ask</source>
        <translation>همیشه بپرس</translation>
    </message>
    <message>
        <source>Follow the permission mode</source>
        <translation>پیروی از حالت مجوز</translation>
    </message>
    <message>
        <source>Quick</source>
        <translation>سریع</translation>
    </message>
    <message>
        <source>Thorough</source>
        <translation>دقیق</translation>
    </message>
    <message>
        <source>None</source>
        <translation>هیچ</translation>
    </message>
    <message>
        <source>Vorlex</source>
        <translation>Vorlex</translation>
    </message>
    <message>
        <source>Co-author</source>
        <translation>هم‌نویسنده</translation>
    </message>
    <message>
        <source>Browser</source>
        <translation>مرورگر</translation>
    </message>
    <message>
        <source>On</source>
        <translation>روشن</translation>
    </message>
    <message>
        <source>Allow all</source>
        <translation>اجازه به همه</translation>
    </message>
    <message>
        <source>Default allowlist</source>
        <translation>فهرست مجاز پیش‌فرض</translation>
    </message>
    <message>
        <source>Allowlist only</source>
        <translation>فقط فهرست مجاز</translation>
    </message>
    <message>
        <source>Hashed</source>
        <translation>درهم‌سازی‌شده</translation>
    </message>
    <message>
        <source>Hashed, wide</source>
        <translation>درهم‌سازی‌شده، پهن</translation>
    </message>
    <message>
        <source>Hashed, compact</source>
        <translation>درهم‌سازی‌شده، فشرده</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>No keyring is running (no Secret Service in this session): secrets are kept in owner-only files instead.</source>
        <translation>هیچ جاکلیدی در حال اجرا نیست و این نشست Secret Service ندارد: رازها به‌جای آن در پرونده‌هایی نگه داشته می‌شوند که فقط مالک به آن‌ها دسترسی دارد.</translation>
    </message>
    <message>
        <source>The keyring did not answer within %1 s: secrets are kept in owner-only files instead.</source>
        <translation>جاکلیدی در %1 ثانیه پاسخ نداد: رازها به‌جای آن در پرونده‌هایی نگه داشته می‌شوند که فقط مالک به آن‌ها دسترسی دارد.</translation>
    </message>
    <message>
        <source>The keyring stopped while answering: secrets are kept in owner-only files instead, and those it holds stay until it can be reached.</source>
        <translation>جاکلیدی در میانهٔ پاسخ متوقف شد: رازها به‌جای آن در پرونده‌هایی نگه داشته می‌شوند که فقط مالک به آن‌ها دسترسی دارد، و آن‌هایی که در جاکلیدی مانده‌اند تا وقتی به آن دسترسی باشد همان‌جا می‌مانند.</translation>
    </message>
    <message>
        <source>The keyring could not be started or refused this program: secrets are kept in owner-only files instead, and those it holds stay until it can be reached.</source>
        <translation>جاکلیدی راه‌اندازی نشد یا این برنامه را نپذیرفت: رازها به‌جای آن در پرونده‌هایی نگه داشته می‌شوند که فقط مالک به آن‌ها دسترسی دارد، و آن‌هایی که در جاکلیدی مانده‌اند تا وقتی به آن دسترسی باشد همان‌جا می‌مانند.</translation>
    </message>
    <message>
        <source>The keyring is locked: the secrets it holds cannot be read or replaced until it is unlocked, and new ones are kept in owner-only files.</source>
        <translation>جاکلیدی قفل است: رازهای درون آن تا باز شدن قفل خوانده یا جایگزین نمی‌شوند، و رازهای تازه در پرونده‌هایی نگه داشته می‌شوند که فقط مالک به آن‌ها دسترسی دارد.</translation>
    </message>
    <message>
        <source>The owner-only file of this secret could not be written or deleted.</source>
        <translation>پروندهٔ این راز، که فقط مالک به آن دسترسی دارد، نوشته یا حذف نشد.</translation>
    </message>
</context>
</TS>
