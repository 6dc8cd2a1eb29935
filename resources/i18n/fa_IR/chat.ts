<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>ChangedFilesQuestion</name>
    <message>
        <source>  … and %1 more</source>
        <translation>  … و %1 مورد دیگر</translation>
    </message>
    <message>
        <source>Files Changed Since</source>
        <translation>فایل‌هایی که از آن زمان تغییر کرده‌اند</translation>
    </message>
    <message>
        <source>These files changed after the agent&apos;s last change to them:

%1

Keep your versions of them and restore the rest, or take the checkpoint&apos;s versions over yours?</source>
        <translation>این فایل‌ها پس از آخرین تغییر عامل در آن‌ها تغییر کرده‌اند:

%1

نسخه‌های خودتان را نگه می‌دارید و بقیه را بازمی‌گردانید، یا نسخه‌های نقطهٔ بازگشت را به جای نسخه‌های خودتان می‌گیرید؟</translation>
    </message>
    <message>
        <source>These files changed after the agent&apos;s change to them:

%1

Keep your versions of them and undo the rest, or put back the text they had before the agent&apos;s change over yours?</source>
        <translation>این فایل‌ها پس از تغییر عامل در آن‌ها تغییر کرده‌اند:

%1

نسخه‌های خودتان را نگه می‌دارید و بقیه را برمی‌گردانید، یا متنی را که پیش از تغییر عامل داشتند به جای نسخه‌های خودتان بازمی‌گردانید؟</translation>
    </message>
    <message>
        <source>Take the Earlier Text</source>
        <translation>متن پیشین بازگردد</translation>
    </message>
    <message>
        <source>Keep Mine</source>
        <translation>نسخهٔ من بماند</translation>
    </message>
    <message>
        <source>Take the Checkpoint&apos;s</source>
        <translation>نسخهٔ نقطهٔ بازگشت</translation>
    </message>
</context>
<context>
    <name>ChatPage</name>
    <message>
        <source>Queued messages</source>
        <translation>پیام‌های در صف</translation>
    </message>
    <message>
        <source>Queued message: %1</source>
        <translation>پیام در صف: %1</translation>
    </message>
    <message>
        <source>[… the rest of the thinking is kept in part and not shown]</source>
        <translation>[… بقیهٔ فکر کردن فقط تا حدی نگه داشته شده و نشان داده نمی‌شود]</translation>
    </message>
    <message>
        <source>Subagent failed.</source>
        <translation>زیرعامل شکست خورد.</translation>
    </message>
    <message>
        <source>Subagent cancelled.</source>
        <translation>زیرعامل لغو شد.</translation>
    </message>
    <message>
        <source>No checkpoint to restore</source>
        <translation>نقطهٔ بازگشتی برای بازگرداندن نیست</translation>
    </message>
    <message>
        <source>• restore cancelled</source>
        <translation>• بازگردانی لغو شد</translation>
    </message>
    <message>
        <source>  = kept your %1</source>
        <translation>  = %1 شما نگه داشته شد</translation>
    </message>
    <message>
        <source>  = kept your %1 (changed while you were asked)</source>
        <translation>  = %1 شما نگه داشته شد (هنگام پرسش تغییر کرد)</translation>
    </message>
    <message>
        <source>%1 has unsaved changes in its page; left as it is</source>
        <translation>%1 در صفحه‌اش تغییرهای ذخیره‌نشده دارد؛ همان‌طور که هست ماند</translation>
    </message>
    <message>
        <source>Write inside .git?</source>
        <translation>در ‎.git بنویسد؟</translation>
    </message>
    <message>
        <source>git runs programs that its config and hooks name.</source>
        <translation>git برنامه‌هایی را که پیکربندی و هوک‌هایش نام می‌برند اجرا می‌کند.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>لغو</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>بازگرداندن</translation>
    </message>
    <message>
        <source>Revert</source>
        <translation>برگرداندن</translation>
    </message>
    <message>
        <source>Implement independent plan todos as isolated worktree subagents</source>
        <translation>کارهای مستقل طرح را به‌صورت زیرعامل‌های جدا در درخت‌های کاری پیاده کن</translation>
    </message>
    <message>
        <source>Design Mode</source>
        <translation>حالت طراحی</translation>
    </message>
    <message>
        <source>Send (Enter) · New line (Shift+Enter)</source>
        <translation>ارسال (Enter) · خط جدید (Shift+Enter)</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>توقف</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>ادامه</translation>
    </message>
    <message>
        <source>Restore Checkpoint</source>
        <translation>بازگرداندن نقطهٔ بازگشت</translation>
    </message>
    <message>
        <source>Undo the latest agent file changes (same as restoring the last checkpoint)</source>
        <translation>لغو آخرین تغییرات فایل عامل (همانند بازگرداندن آخرین نقطهٔ بازگشت)</translation>
    </message>
    <message>
        <source>Attach file</source>
        <translation>پیوست فایل</translation>
    </message>
    <message>
        <source>Design Mode — inspect and restyle the live page</source>
        <translation>حالت طراحی — بررسی و سبک‌دهی دوبارهٔ صفحهٔ زنده</translation>
    </message>
    <message>
        <source>More</source>
        <translation>بیشتر</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>پیام</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>اجازه</translation>
    </message>
    <message>
        <source>Always Allow</source>
        <translation>همیشه اجازه</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>رد</translation>
    </message>
    <message>
        <source>Plan, search, build anything…</source>
        <translation>برنامه بریز، جست‌وجو کن، هر چیزی بساز…</translation>
    </message>
    <message>
        <source>Keep All</source>
        <translation>نگه‌داشتن همه</translation>
    </message>
    <message>
        <source>Keep every pending agent edit</source>
        <translation>همهٔ ویرایش‌های در انتظار عامل نگه داشته شود</translation>
    </message>
    <message>
        <source>Undo All</source>
        <translation>لغو همه</translation>
    </message>
    <message>
        <source>Discard every pending agent edit</source>
        <translation>همهٔ ویرایش‌های در انتظار عامل کنار گذاشته شود</translation>
    </message>
    <message>
        <source>Plan todos</source>
        <translation>کارهای طرح</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Build</source>
        <translation>ساختن</translation>
    </message>
    <message>
        <source>Build in Parallel</source>
        <translation>ساختن به‌صورت موازی</translation>
    </message>
    <message>
        <source>Open log</source>
        <translation>باز کردن گزارش</translation>
    </message>
    <message>
        <source>Live debug log…</source>
        <translation>گزارش زندهٔ اشکال‌زدایی…</translation>
    </message>
    <message>
        <source>Reasoning</source>
        <translation>استدلال</translation>
    </message>
    <message>
        <source>Reasoning effort for the selected model</source>
        <translation>میزان استدلال برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <source>Reasoning effort</source>
        <translation>میزان استدلال</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>سریع</translation>
    </message>
    <message>
        <source>Use fast mode for the selected model</source>
        <translation>استفاده از حالت سریع برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <source>Fast mode</source>
        <translation>حالت سریع</translation>
    </message>
    <message>
        <source>Toggle fast mode for the selected model</source>
        <translation>روشن یا خاموش کردن حالت سریع برای مدل انتخاب‌شده</translation>
    </message>
    <message>
        <source>Agent</source>
        <translation>عامل</translation>
    </message>
    <message>
        <source>Plan</source>
        <translation>طرح</translation>
    </message>
    <message>
        <source>Ask</source>
        <translation>پرسش</translation>
    </message>
    <message>
        <source>Debug</source>
        <translation>اشکال‌زدایی</translation>
    </message>
    <message>
        <source>Multitask</source>
        <translation>چندکاره</translation>
    </message>
    <message>
        <source>New agent</source>
        <translation>عامل جدید</translation>
    </message>
    <message>
        <source>Sign in to use cloud agents.</source>
        <translation>برای استفاده از عامل‌های ابری وارد شوید.</translation>
    </message>
    <message>
        <source>Open a folder before sending — the agent works inside your workspace.</source>
        <translation>پیش از ارسال پوشه‌ای را باز کنید — عامل درون فضای کاری شما کار می‌کند.</translation>
    </message>
    <message>
        <source>Too many agents are running at once (max %1). Wait for one to finish.</source>
        <translation>عامل‌های زیادی هم‌زمان در حال اجرا هستند (حداکثر %1). صبر کنید تا یکی تمام شود.</translation>
    </message>
    <message>
        <source>Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue.</source>
        <translation>اعتبار طرح تمام شده است. برای ادامه کیف پول را شارژ کنید و استفادهٔ بر اساس تقاضا را روشن کنید.</translation>
    </message>
    <message>
        <source>Use Explorer to attach a file on the remote host (right-click → Attach to Chat).</source>
        <translation>برای پیوست فایلی روی میزبان راه دور از کاوشگر استفاده کنید (کلیک راست ← پیوست به گفتگو).</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>Please review the attached files.</source>
        <translation>لطفاً فایل‌های پیوست‌شده را بررسی کن.</translation>
    </message>
    <message>
        <source>Open a workspace first.</source>
        <translation>نخست یک فضای کاری باز کنید.</translation>
    </message>
    <message>
        <source>Sign in to use cloud AI.</source>
        <translation>برای استفاده از هوش مصنوعی ابری وارد شوید.</translation>
    </message>
    <message>
        <source>Create failed: %1 (%2)</source>
        <translation>ساخت ناموفق بود: %1 (%2)</translation>
    </message>
    <message>
        <source>Continue from where you left off.</source>
        <translation>از همان جایی که ماندی ادامه بده.</translation>
    </message>
    <message>
        <source>This agent was interrupted when Vorlex last quit. Use More → Continue to resume.</source>
        <translation>این عامل هنگام آخرین بسته شدن Vorlex قطع شد. برای ازسرگیری از بیشتر ← ادامه استفاده کنید.</translation>
    </message>
    <message>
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
        <source>Auto-review: shell command requires approval before running.</source>
        <translation>بازبینی خودکار: فرمان پوسته پیش از اجرا به تأیید نیاز دارد.</translation>
    </message>
    <message>
        <source>Auto-review: network access requires approval before running.</source>
        <translation>بازبینی خودکار: دسترسی به شبکه پیش از اجرا به تأیید نیاز دارد.</translation>
    </message>
    <message>
        <source>Auto-review blocked this command.</source>
        <translation>بازبینی خودکار این فرمان را متوقف کرد.</translation>
    </message>
    <message>
        <source>The command asks for required_permissions &quot;all&quot;: to run outside the workspace folders and without the command review.</source>
        <translation>این فرمان دسترسی «all» را می‌خواهد: اجرا بیرون از پوشه‌های فضای کار و بدون بازبینی فرمان.</translation>
    </message>
    <message>
        <source>The command asks for required_permissions &quot;full_network&quot;: to run with network access.</source>
        <translation>این فرمان دسترسی «full_network» را می‌خواهد: اجرا با دسترسی به شبکه.</translation>
    </message>
    <message>
        <source>Command is outside the configured allowlist.</source>
        <translation>فرمان بیرون از فهرست مجاز تنظیم‌شده است.</translation>
    </message>
    <message>
        <source>Command matched a denied dangerous pattern.</source>
        <translation>فرمان با یکی از الگوهای خطرناک ممنوع جور درآمد.</translation>
    </message>
    <message>
        <source>Command appears to need network access. Pass required_permissions:[&quot;full_network&quot;] or [&quot;all&quot;], or lower Shell sandbox / allow network.</source>
        <translation>به نظر می‌رسد فرمان به دسترسی شبکه نیاز دارد. دسترسی «full_network» یا «all» را بخواهید، یا جداسازی پوسته را کم کنید و شبکه را مجاز کنید.</translation>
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
        <source>Environment:</source>
        <translation>متغیرهای محیطی:</translation>
    </message>
    <message>
        <source>Standard input:</source>
        <translation>ورودی استاندارد:</translation>
    </message>
    <message numerus="yes">
        <source>%1… (%n more characters)</source>
        <translation>
            <numerusform>%1… (%n نویسهٔ دیگر)</numerusform>
        </translation>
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
        <source>Folder: the shell&apos;s current folder</source>
        <translation>پوشه: پوشهٔ کنونی پوسته</translation>
    </message>
    <message>
        <source>Folder: %1</source>
        <translation>پوشه: %1</translation>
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
        <source>Allows network access in this conversation until Vorlex quits</source>
        <translation>دسترسی به شبکه را در این گفتگو تا بسته شدن Vorlex مجاز می‌کند</translation>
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
    <message>
        <source>• a restore is already running</source>
        <translation>• یک بازگردانی هم‌اکنون در جریان است</translation>
    </message>
    <message>
        <source>• no checkpoint to restore</source>
        <translation>• نقطهٔ بازگشتی برای بازگردانی نیست</translation>
    </message>
    <message>
        <source>Restore files to the state before the latest agent changes?

Conversation history will be kept. This does not use Git.</source>
        <translation>پرونده‌ها به حالت پیش از آخرین تغییرهای عامل بازگردانده شوند؟

تاریخچهٔ گفت‌وگو می‌ماند. این کار از Git استفاده نمی‌کند.</translation>
    </message>
    <message>
        <source>• restoring files…</source>
        <translation>• در حال بازگرداندن پرونده‌ها…</translation>
    </message>
    <message numerus="yes">
        <source>• restored checkpoint (%n file(s))</source>
        <translation>
            <numerusform>• نقطهٔ بازگشت بازگردانده شد (%n پرونده)</numerusform>
        </translation>
    </message>
    <message>
        <source>• restore failed: %1</source>
        <translation>• بازگردانی ناموفق بود: %1</translation>
    </message>
    <message>
        <source>• no agent file changes to revert</source>
        <translation>• تغییری از عامل در پرونده‌ها برای برگرداندن نیست</translation>
    </message>
    <message>
        <source>Revert All Agent Changes</source>
        <translation>برگرداندن همهٔ تغییرهای عامل</translation>
    </message>
    <message>
        <source>Revert all file changes made by the agent in this conversation?

Conversation history will be kept. This does not use Git.</source>
        <translation>همهٔ تغییرهایی که عامل در این گفت‌وگو در پرونده‌ها داده برگردانده شوند؟

تاریخچهٔ گفت‌وگو می‌ماند. این کار از Git استفاده نمی‌کند.</translation>
    </message>
    <message>
        <source>• reverting files…</source>
        <translation>• در حال برگرداندن پرونده‌ها…</translation>
    </message>
    <message numerus="yes">
        <source>• reverted all agent changes (%n file(s))</source>
        <translation>
            <numerusform>• همهٔ تغییرهای عامل برگردانده شد (%n پرونده)</numerusform>
        </translation>
    </message>
    <message>
        <source>• revert failed: %1</source>
        <translation>• برگرداندن ناموفق بود: %1</translation>
    </message>
    <message>
        <source>• no checkpoint to restore for this message</source>
        <translation>• برای این پیام نقطهٔ بازگشتی نیست</translation>
    </message>
    <message numerus="yes">
        <source>Restore files to their state before this message?

This undoes this turn and all later agent file changes (%n turn(s) in the chain). Conversation history will be kept.</source>
        <translation>
            <numerusform>پرونده‌ها به حالت پیش از این پیام بازگردانده شوند؟

این کار این نوبت و همهٔ تغییرهای بعدی عامل در پرونده‌ها را برمی‌گرداند (%n نوبت در زنجیره). تاریخچهٔ گفت‌وگو می‌ماند.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>• restored checkpoint chain (%n file(s), %1)</source>
        <translation>
            <numerusform>• زنجیرهٔ نقطه‌های بازگشت بازگردانده شد (%n پرونده، %1)</numerusform>
        </translation>
    </message>
    <message>
        <source>• cannot start agent (busy or at capacity)</source>
        <translation>• عامل آغاز نمی‌شود (مشغول است یا به سقف رسیده)</translation>
    </message>
    <message>
        <source>Editing this message will restore files to their state before it and remove all later messages in this chat.

Continue?</source>
        <translation>ویرایش این پیام پرونده‌ها را به حالت پیش از آن بازمی‌گرداند و همهٔ پیام‌های بعدی این گفت‌وگو را حذف می‌کند.

ادامه می‌دهید؟</translation>
    </message>
    <message>
        <source>Editing this message will remove all later messages in this chat.

Continue?</source>
        <translation>ویرایش این پیام همهٔ پیام‌های بعدی این گفت‌وگو را حذف می‌کند.

ادامه می‌دهید؟</translation>
    </message>
    <message>
        <source>Edit message</source>
        <translation>ویرایش پیام</translation>
    </message>
    <message>
        <source>• could not rewind conversation</source>
        <translation>• گفت‌وگو به عقب برگردانده نشد</translation>
    </message>
    <message>
        <source>• cannot fork from this message</source>
        <translation>• از این پیام نمی‌توان انشعاب گرفت</translation>
    </message>
    <message>
        <source>• fork failed</source>
        <translation>• انشعاب ناموفق بود</translation>
    </message>
    <message>
        <source>Send now</source>
        <translation>همین حالا بفرست</translation>
    </message>
    <message>
        <source>Edit queued message</source>
        <translation>ویرایش پیام در صف</translation>
    </message>
    <message>
        <source>Remove from queue</source>
        <translation>حذف از صف</translation>
    </message>
    <message>
        <source>Discard every pending agent change?</source>
        <translation>همهٔ تغییرهای در انتظار عامل دور ریخته شوند؟</translation>
    </message>
    <message>
        <source>Open a workspace before applying code.</source>
        <translation>پیش از اعمال کد یک فضای کار باز کنید.</translation>
    </message>
    <message>
        <source>Apply failed: %1</source>
        <translation>اعمال ناموفق بود: %1</translation>
    </message>
    <message numerus="yes">
        <source>%n turn(s)</source>
        <translation>
            <numerusform>%n نوبت</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ChatTranscriptView</name>
    <message>
        <source>Waiting for approval</source>
        <translation>در انتظار تأیید</translation>
    </message>
    <message>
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
