<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>AgentListWidget</name>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="287"/>
        <source>New agent</source>
        <translation>عامل جدید</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="288"/>
        <source>No messages yet</source>
        <translation>هنوز پیامی نیست</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="289"/>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="561"/>
        <source>Pinned</source>
        <translation>سنجاق‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="290"/>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="573"/>
        <source>Archived</source>
        <translation>بایگانی‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="291"/>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="164"/>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="225"/>
        <source>Stop agent</source>
        <translation>توقف عامل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="292"/>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="224"/>
        <source>Restore</source>
        <translation>بازگرداندن</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="293"/>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="224"/>
        <source>Archive</source>
        <translation>بایگانی</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="294"/>
        <source>Agents</source>
        <translation>عامل‌ها</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="295"/>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="303"/>
        <source>New Agent</source>
        <translation>عامل جدید</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="296"/>
        <source>Filter agents</source>
        <translation>پالایش عامل‌ها</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="298"/>
        <source>Loading conversations…</source>
        <translation>در حال بارگیری گفتگوها…</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="301"/>
        <source>Start an agent in a tab. Closing the tab hides it — a running agent keeps working. Archive conversations from this list, then restore them anytime.</source>
        <translation>عاملی را در یک زبانه آغاز کنید. بستن زبانه آن را پنهان می‌کند — عامل در حال اجرا به کارش ادامه می‌دهد. گفتگوها را از این فهرست بایگانی کنید و هر زمان خواستید بازگردانید.</translation>
    </message>
    <message numerus="yes">
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="394"/>
        <source>Archived (%n)</source>
        <translation><numerusform>بایگانی‌شده (%n)</numerusform></translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="563"/>
        <source>Today</source>
        <translation>امروز</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="565"/>
        <source>Yesterday</source>
        <translation>دیروز</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="567"/>
        <source>Last 7 Days</source>
        <translation>۷ روز گذشته</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="569"/>
        <source>Last 30 Days</source>
        <translation>۳۰ روز گذشته</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="571"/>
        <source>Older</source>
        <translation>قدیمی‌تر</translation>
    </message>
    <message numerus="yes">
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="598"/>
        <source>%n running</source>
        <translation><numerusform>%n در حال اجرا</numerusform></translation>
    </message>
    <message numerus="yes">
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="600"/>
        <source>%n hidden</source>
        <translation><numerusform>%n پنهان</numerusform></translation>
    </message>
    <message numerus="yes">
        <location filename="../../../ui/chat/agentlistwidget.cpp" line="602"/>
        <source>%n archived</source>
        <translation><numerusform>%n بایگانی‌شده</numerusform></translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="164"/>
        <source>Stop “%1”? The conversation stays in the list.</source>
        <translation>«%1» متوقف شود؟ گفتگو در فهرست می‌ماند.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="178"/>
        <source>Delete agent</source>
        <translation>حذف عامل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="178"/>
        <source>Delete “%1” permanently? This cannot be undone.</source>
        <translation>«%1» برای همیشه حذف شود؟ این کار برگشت‌پذیر نیست.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="193"/>
        <source>Rename agent</source>
        <translation>تغییر نام عامل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="193"/>
        <source>Name</source>
        <translation>نام</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="216"/>
        <source>Focus tab</source>
        <translation>تمرکز بر زبانه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="216"/>
        <source>Show tab</source>
        <translation>نمایش زبانه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="217"/>
        <source>Hide tab</source>
        <translation>پنهان کردن زبانه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="220"/>
        <source>Rename…</source>
        <translation>تغییر نام…</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="221"/>
        <source>Unpin</source>
        <translation>برداشتن سنجاق</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="221"/>
        <source>Pin to top</source>
        <translation>سنجاق به بالا</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="222"/>
        <source>Fork Chat</source>
        <translation>انشعاب گفتگو</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentlistwidget_interaction.cpp" line="228"/>
        <source>Delete…</source>
        <translation>حذف…</translation>
    </message>
</context>
<context>
    <name>AgentPreviewPopup</name>
    <message>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="23"/>
        <source>You</source>
        <translation>شما</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="25"/>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="81"/>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="84"/>
        <source>running</source>
        <translation>در حال اجرا</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="86"/>
        <source>archived</source>
        <translation>بایگانی‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/agentpreviewpopup.cpp" line="149"/>
        <source>No messages yet</source>
        <translation>هنوز پیامی نیست</translation>
    </message>
</context>
<context>
    <name>ChatPage</name>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="376"/>
        <source>Implement independent plan todos as isolated worktree subagents</source>
        <translation>کارهای مستقل طرح را به‌صورت زیرعامل‌های جدا در درخت‌های کاری پیاده کن</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="725"/>
        <source>Design Mode</source>
        <translation>حالت طراحی</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="734"/>
        <source>Send (Enter) · New line (Shift+Enter)</source>
        <translation>ارسال (Enter) · خط جدید (Shift+Enter)</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="736"/>
        <source>Stop</source>
        <translation>توقف</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="737"/>
        <source>Continue</source>
        <translation>ادامه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="738"/>
        <source>Restore Checkpoint</source>
        <translation>بازگرداندن نقطهٔ بازگشت</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="739"/>
        <source>Undo the latest agent file changes (same as restoring the last checkpoint)</source>
        <translation>لغو آخرین تغییرات فایل عامل (همانند بازگرداندن آخرین نقطهٔ بازگشت)</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="740"/>
        <location filename="../../../ui/chat/chatpage_composer.cpp" line="53"/>
        <location filename="../../../ui/chat/chatpage_composer.cpp" line="60"/>
        <source>Attach file</source>
        <translation>پیوست فایل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="741"/>
        <source>Design Mode — inspect and restyle the live page</source>
        <translation>حالت طراحی — بررسی و سبک‌دهی دوبارهٔ صفحهٔ زنده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="742"/>
        <source>More</source>
        <translation>بیشتر</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="743"/>
        <source>Allow</source>
        <translation>اجازه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="744"/>
        <source>Always Allow</source>
        <translation>همیشه اجازه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="745"/>
        <source>Deny</source>
        <translation>رد</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="746"/>
        <source>Plan, search, build anything…</source>
        <translation>برنامه بریز، جست‌وجو کن، هر چیزی بساز…</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="747"/>
        <source>Keep All</source>
        <translation>نگه‌داشتن همه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="748"/>
        <source>Keep every pending agent edit</source>
        <translation>همهٔ ویرایش‌های در انتظار عامل نگه داشته شود</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="749"/>
        <source>Undo All</source>
        <translation>لغو همه</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="750"/>
        <source>Discard every pending agent edit</source>
        <translation>همهٔ ویرایش‌های در انتظار عامل کنار گذاشته شود</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="751"/>
        <source>Plan todos</source>
        <translation>کارهای طرح</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="752"/>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="753"/>
        <source>Build</source>
        <translation>ساختن</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="754"/>
        <source>Build in Parallel</source>
        <translation>ساختن به‌صورت موازی</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="755"/>
        <source>Open log</source>
        <translation>باز کردن گزارش</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="756"/>
        <source>Live debug log…</source>
        <translation>گزارش زندهٔ اشکال‌زدایی…</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="757"/>
        <source>Reasoning</source>
        <translation>استدلال</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="758"/>
        <source>Reasoning effort for the selected model</source>
        <translation>میزان استدلال برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="759"/>
        <source>Reasoning effort</source>
        <translation>میزان استدلال</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="760"/>
        <source>Fast</source>
        <translation>سریع</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="761"/>
        <source>Use fast mode for the selected model</source>
        <translation>استفاده از حالت سریع برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="762"/>
        <source>Fast mode</source>
        <translation>حالت سریع</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="763"/>
        <source>Toggle fast mode for the selected model</source>
        <translation>روشن یا خاموش کردن حالت سریع برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="764"/>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="764"/>
        <source>Plan</source>
        <translation>طرح</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="764"/>
        <source>Ask</source>
        <translation>پرسش</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="764"/>
        <source>Debug</source>
        <translation>اشکال‌زدایی</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="764"/>
        <source>Multitask</source>
        <translation>چندکاره</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="901"/>
        <source>New agent</source>
        <translation>عامل جدید</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="911"/>
        <source>Sign in to use cloud agents.</source>
        <translation>برای استفاده از عامل‌های ابری وارد شوید.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="913"/>
        <source>Open a folder before sending — the agent works inside your workspace.</source>
        <translation>پیش از ارسال پوشه‌ای را باز کنید — عامل درون فضای کاری شما کار می‌کند.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="915"/>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="51"/>
        <source>Too many agents are running at once (max %1). Wait for one to finish.</source>
        <translation>عامل‌های زیادی هم‌زمان در حال اجرا هستند (حداکثر %1). صبر کنید تا یکی تمام شود.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="918"/>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="46"/>
        <source>Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue.</source>
        <translation>اعتبار طرح تمام شده است. برای ادامه کیف پول را شارژ کنید و استفادهٔ بر اساس تقاضا را روشن کنید.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage.cpp" line="1074"/>
        <source>Allow %1?</source>
        <translation>اجازهٔ %1؟</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_composer.cpp" line="54"/>
        <source>Use Explorer to attach a file on the remote host (right-click → Attach to Chat).</source>
        <translation>برای پیوست فایلی روی میزبان راه دور از کاوشگر استفاده کنید (کلیک راست ← پیوست به گفتگو).</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_composer.cpp" line="97"/>
        <source>Remove</source>
        <translation>حذف</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="135"/>
        <source>Please review the attached files.</source>
        <translation>لطفاً فایل‌های پیوست‌شده را بررسی کن.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="139"/>
        <source>Open a workspace first.</source>
        <translation>نخست یک فضای کاری باز کنید.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="141"/>
        <source>Sign in to use cloud AI.</source>
        <translation>برای استفاده از هوش مصنوعی ابری وارد شوید.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="241"/>
        <source>Create failed: %1 (%2)</source>
        <translation>ساخت ناموفق بود: %1 (%2)</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="288"/>
        <source>Continue from where you left off.</source>
        <translation>از همان جایی که ماندی ادامه بده.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="318"/>
        <source>This agent was interrupted when Vorlex last quit. Use More → Continue to resume.</source>
        <translation>این عامل هنگام آخرین بسته شدن Vorlex قطع شد. برای ازسرگیری از بیشتر ← ادامه استفاده کنید.</translation>
    </message>
    <message>
        <location filename="../../../ui/chat/chatpage_turn.cpp" line="429"/>
        <source>Agent stopped — press Continue to resume with a follow-up.</source>
        <translation>عامل متوقف شد — برای ازسرگیری با پیام بعدی «ادامه» را بزنید.</translation>
    </message>
    <message>
        <source>Agent needs your input</source>
        <translation>عامل به پاسخ شما نیاز دارد</translation>
    </message>
    <message>
        <source>Submit answers</source>
        <translation>ارسال پاسخ‌ها</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>رد شدن</translation>
    </message>
    <message>
        <source>Accept mode switch?</source>
        <translation>تغییر حالت پذیرفته شود؟</translation>
    </message>
    <message>
        <source>From: %1 → To: %2</source>
        <translation>از: %1 ← به: %2</translation>
    </message>
    <message>
        <source>(unknown)</source>
        <translation>(نامعلوم)</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>پذیرفتن</translation>
    </message>
    <message>
        <source>Accept · %1</source>
        <translation>پذیرفتن · %1</translation>
    </message>
    <message>
        <source>Reject</source>
        <translation>رد کردن</translation>
    </message>
    <message>
        <source>Always allow mode switches</source>
        <translation>همیشه تغییر حالت را مجاز کن</translation>
    </message>
    <message>
        <source>Sets auto_approve_mode_transitions for future switches</source>
        <translation>auto_approve_mode_transitions را برای تغییرهای بعدی روشن می‌کند</translation>
    </message>
    <message>
        <source>Build this plan?</source>
        <translation>این طرح ساخته شود؟</translation>
    </message>
    <message>
        <source>Plan: %1</source>
        <translation>طرح: %1</translation>
    </message>
    <message>
        <source>Accept switches to Agent mode and implements the plan. Reject keeps Plan mode.</source>
        <translation>پذیرفتن به حالت عامل می‌رود و طرح را پیاده می‌کند. رد کردن در حالت طرح می‌ماند.</translation>
    </message>
    <message>
        <source>MCP authentication required</source>
        <translation>احراز هویت MCP لازم است</translation>
    </message>
    <message>
        <source>Server: %1%2</source>
        <translation>سرور: %1%2</translation>
    </message>
    <message>
        <source>Open Settings → MCP to set credentials, then Retry.</source>
        <translation>تنظیمات ← MCP را باز کنید، اعتبارنامه را وارد کنید و سپس دوباره تلاش کنید.</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>تلاش دوباره</translation>
    </message>
    <message>
        <source>Open MCP settings</source>
        <translation>باز کردن تنظیمات MCP</translation>
    </message>
    <message>
        <source>Configure MCP server credentials, then click Retry</source>
        <translation>اعتبارنامهٔ سرور MCP را تنظیم کنید و سپس «تلاش دوباره» را بزنید</translation>
    </message>
    <message>
        <source>Shell needs approval</source>
        <translation>پوسته به تأیید نیاز دارد</translation>
    </message>
    <message>
        <source>Description: %1</source>
        <translation>توضیح: %1</translation>
    </message>
    <message>
        <source>Command:</source>
        <translation>فرمان:</translation>
    </message>
    <message>
        <source>Allow this command pattern for the rest of this session</source>
        <translation>این الگوی فرمان را تا پایان این نشست مجاز کن</translation>
    </message>
    <message>
        <source>Network access</source>
        <translation>دسترسی به شبکه</translation>
    </message>
    <message>
        <source>URL: %1</source>
        <translation>نشانی: %1</translation>
    </message>
    <message>
        <source>Search: %1</source>
        <translation>جست‌وجو: %1</translation>
    </message>
    <message>
        <source>MCP: %1%2</source>
        <translation>MCP: %1%2</translation>
    </message>
    <message>
        <source>Tool: %1</source>
        <translation>ابزار: %1</translation>
    </message>
    <message>
        <source>Always allow network</source>
        <translation>همیشه شبکه را مجاز کن</translation>
    </message>
    <message>
        <source>Remember network approval for this session when supported</source>
        <translation>تأیید شبکه را در صورت امکان برای این نشست به خاطر بسپار</translation>
    </message>
    <message>
        <source>Delete file?</source>
        <translation>پرونده حذف شود؟</translation>
    </message>
    <message>
        <source>Write file?</source>
        <translation>پرونده نوشته شود؟</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Allow write</source>
        <translation>اجازهٔ نوشتن</translation>
    </message>
    <message>
        <source>Git push?</source>
        <translation>ارسال به گیت (push)؟</translation>
    </message>
    <message>
        <source>Remote: %1 · Branch: %2</source>
        <translation>مخزن دور: %1 · شاخه: %2</translation>
    </message>
    <message>
        <source>Push</source>
        <translation>ارسال</translation>
    </message>
    <message>
        <source>Permission required: %1
Tool: %2
Allow for this session?</source>
        <translation>اجازه لازم است: %1
ابزار: %2
برای این نشست مجاز شود؟</translation>
    </message>
    <message numerus="yes">
        <source>Explored %n file(s)</source>
        <translation>
            <numerusform>%n پرونده بررسی شد</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Searched %n file(s)</source>
        <translation>
            <numerusform>%n پرونده جست‌وجو شد</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n search(es)</source>
        <translation>
            <numerusform>%n جست‌وجو</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n edit(s)</source>
        <translation>
            <numerusform>%n ویرایش</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n پرونده</numerusform>
        </translation>
    </message>
    <message>
        <source>Edit attempted</source>
        <translation>ویرایش انجام نشد</translation>
    </message>
    <message numerus="yes">
        <source>Ran %n command(s)</source>
        <translation>
            <numerusform>%n فرمان اجرا شد</numerusform>
        </translation>
    </message>
    <message>
        <source>Summarizing chat context</source>
        <translation>در حال خلاصه‌کردن زمینهٔ گفت‌وگو</translation>
    </message>
    <message>
        <source>Retrying</source>
        <translation>تلاش دوباره</translation>
    </message>
    <message>
        <source>Waiting for approval</source>
        <translation>در انتظار تأیید</translation>
    </message>
    <message>
        <source>Planning next moves</source>
        <translation>برنامه‌ریزی گام‌های بعدی</translation>
    </message>
    <message>
        <source>Taking longer than usual</source>
        <translation>بیش از معمول طول می‌کشد</translation>
    </message>
    <message>
        <source>Thinking</source>
        <translation>در حال فکر</translation>
    </message>
    <message>
        <source>Thinking is taking longer than usual</source>
        <translation>فکر کردن بیش از معمول طول می‌کشد</translation>
    </message>
    <message>
        <source>Editing</source>
        <translation>در حال ویرایش</translation>
    </message>
    <message>
        <source>Running command</source>
        <translation>در حال اجرای فرمان</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>در انتظار</translation>
    </message>
    <message>
        <source>Working</source>
        <translation>در حال کار</translation>
    </message>
    <message>
        <source>You</source>
        <translation>شما</translation>
    </message>
    <message>
        <source>Chat context summarized</source>
        <translation>زمینهٔ گفت‌وگو خلاصه شد</translation>
    </message>
    <message>
        <source>Summarization stopped</source>
        <translation>خلاصه‌سازی متوقف شد</translation>
    </message>
    <message>
        <source>Usage: %1 credits · remaining ~%2</source>
        <translation>مصرف: %1 اعتبار · باقی‌مانده ~%2</translation>
    </message>
    <message>
        <source>Agent review</source>
        <translation>بازبینی عامل</translation>
    </message>
    <message>
        <source>Follow-up: ask me to explain the diff, write tests, or commit the changes.</source>
        <translation>ادامه: از من بخواهید تفاوت‌ها را توضیح دهم، آزمون بنویسم یا تغییرات را ثبت کنم.</translation>
    </message>
    <message>
        <source>Reproduction steps · run these and share the outcome</source>
        <translation>گام‌های بازتولید · این‌ها را اجرا کنید و نتیجه را بگویید</translation>
    </message>
    <message>
        <source>Reproduce:
%1</source>
        <translation>بازتولید:
%1</translation>
    </message>
</context>
<context>
    <name>ChatTranscriptView</name>
    <message>
        <location filename="../../../ui/transcript/chattranscriptview.cpp" line="175"/>
        <source>Retry</source>
        <translation>تلاش دوباره</translation>
    </message>
    <message numerus="yes">
        <source>Changed %n file(s)</source>
        <translation>
            <numerusform>%n پرونده تغییر کرد</numerusform>
        </translation>
    </message>
    <message>
        <source>Thinking</source>
        <translation>در حال فکر</translation>
    </message>
    <message numerus="yes">
        <source>Thought for %n second(s)</source>
        <translation>
            <numerusform>%n ثانیه فکر کرد</numerusform>
        </translation>
    </message>
    <message>
        <source>Waiting…</source>
        <translation>در انتظار…</translation>
    </message>
    <message>
        <source>Waiting up %1 sec</source>
        <translation>انتظار تا %1 ثانیه</translation>
    </message>
    <message>
        <source>Waiting up %1 min %2 sec</source>
        <translation>انتظار تا %1 دقیقه و %2 ثانیه</translation>
    </message>
</context>
</TS>
