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
</context>
<context>
    <name>SettingsPrefsPanel</name>
    <message>
        <source>One entry per line</source>
        <translation>هر مورد در یک خط</translation>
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
</context>
</TS>
