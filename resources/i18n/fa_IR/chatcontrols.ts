<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
    <context>
        <name>ChatPage</name>
        <message>
            <source>Optimize</source>
            <translation>بهینه‌سازی</translation>
        </message>
        <message>
            <source>Choose how automatic model selection is optimized</source>
            <translation>انتخاب کنید انتخاب خودکار مدل بر چه پایه‌ای بهینه شود</translation>
        </message>
        <message>
            <source>Choose a specific model to control Fast mode</source>
            <translation>برای کنترل حالت سریع یک مدل مشخص انتخاب کنید</translation>
        </message>
        <message>
            <source>Sign in to load models for your plan.</source>
            <translation>برای بارگیری مدل‌های طرح خود وارد شوید.</translation>
        </message>
        <message>
            <source>this workspace</source>
            <translation>این فضای کاری</translation>
        </message>
        <message>
            <source>Explain this folder</source>
            <translation>توضیح این پوشه</translation>
        </message>
        <message>
            <source>Explain the structure of %1 and what I should know before editing.</source>
            <translation>ساختار %1 را توضیح بده و آنچه پیش از ویرایش باید بدانم.</translation>
        </message>
        <message>
            <source>Explain the structure of %1, focusing on %2 and what I should know before editing it.</source>
            <translation>ساختار %1 را با تمرکز بر %2 توضیح بده و آنچه پیش از ویرایش آن باید بدانم.</translation>
        </message>
        <message>
            <source>Find bugs</source>
            <translation>یافتن اشکال‌ها</translation>
        </message>
        <message>
            <source>Scan %1 for likely bugs and propose fixes.</source>
            <translation>%1 را برای اشکال‌های محتمل بررسی کن و راه‌حل پیشنهاد بده.</translation>
        </message>
        <message>
            <source>Scan %1 for likely bugs near %2 and propose fixes.</source>
            <translation>%1 را برای اشکال‌های محتمل در نزدیکی %2 بررسی کن و راه‌حل پیشنهاد بده.</translation>
        </message>
        <message>
            <source>Write tests</source>
            <translation>نوشتن آزمون‌ها</translation>
        </message>
        <message>
            <source>Add tests for the most important untested behavior in %1.</source>
            <translation>برای مهم‌ترین رفتارهای آزمون‌نشده در %1 آزمون بنویس.</translation>
        </message>
        <message>
            <source>Add tests for the most important untested behavior around %2 in %1.</source>
            <translation>برای مهم‌ترین رفتارهای آزمون‌نشده پیرامون %2 در %1 آزمون بنویس.</translation>
        </message>
        <message>
            <source>Review the latest git commit. Approach: %1. Include untracked: %2. Include submodules: %3.</source>
            <translation>آخرین کامیت گیت را بازبینی کن. روش: %1. شامل پرونده‌های ردگیری‌نشده: %2. شامل زیرماژول‌ها: %3.</translation>
        </message>
        <message>
            <source>Commit review</source>
            <translation>بازبینی کامیت</translation>
        </message>
        <message>
            <source>Folders</source>
            <translation>پوشه‌ها</translation>
        </message>
        <message>
            <source>Files</source>
            <translation>پرونده‌ها</translation>
        </message>
        <message>
            <source>Terminal</source>
            <translation>پایانه</translation>
        </message>
        <message>
            <source>Terminals</source>
            <translation>پایانه‌ها</translation>
        </message>
        <message>
            <source>No terminal sessions yet</source>
            <translation>هنوز نشست پایانه‌ای نیست</translation>
        </message>
        <message>
            <source>Chat</source>
            <translation>گفتگو</translation>
        </message>
        <message>
            <source>Chats</source>
            <translation>گفتگوها</translation>
        </message>
        <message>
            <source>No other conversations</source>
            <translation>گفتگوی دیگری نیست</translation>
        </message>
        <message>
            <source>Git</source>
            <translation>گیت</translation>
        </message>
        <message>
            <source>Commit (Diff of Working State)</source>
            <translation>کامیت (تفاوت وضعیت کاری)</translation>
        </message>
        <message>
            <source>Branch (Diff with Main)</source>
            <translation>شاخه (تفاوت با main)</translation>
        </message>
        <message>
            <source>Browser</source>
            <translation>مرورگر</translation>
        </message>
        <message>
            <source>Built-in browser</source>
            <translation>مرورگر داخلی</translation>
        </message>
        <message>
            <source>Plan ready</source>
            <translation>طرح آماده است</translation>
        </message>
        <message>
            <source>The user confirmed the plan at `%1`. You are now in agent mode. Implement the plan and its todos: make the necessary code changes, verify with a small budget, and end with a user-visible summary. Do not rewrite the plan unless blocked.</source>
            <translation>کاربر طرح موجود در `%1` را تأیید کرد. اکنون در حالت عامل هستی. طرح و کارهای آن را پیاده کن: تغییرات لازم در کد را بده، با بودجه‌ای کم درستی را بسنج و با خلاصه‌ای که کاربر می‌بیند پایان بده. طرح را بازنویسی نکن مگر آنکه گیر کرده باشی.</translation>
        </message>
        <message>
            <source>The user confirmed the plan at `%1` and chose Build in Parallel. You are now in multitask mode.</source>
            <translation>کاربر طرح موجود در `%1` را تأیید کرد و «ساختن به‌صورت موازی» را برگزید. اکنون در حالت چندکاره هستی.</translation>
        </message>
        <message>
            <source>By clicking Build in Parallel, the user has expressed a desire for parallel execution.</source>
            <translation>کاربر با زدن «ساختن به‌صورت موازی» خواستار اجرای موازی شده است.</translation>
        </message>
        <message>
            <source>Rules for multitask plan execution:</source>
            <translation>قواعد اجرای چندکارهٔ طرح:</translation>
        </message>
        <message>
            <source>- DO NOT repeat the plan in your prompt to subagents. Reference the plan file, specify which steps each agent should execute, and include only context that is not self-evident from the plan.</source>
            <translation>- طرح را در پیام خود به زیرعامل‌ها تکرار نکن. به پروندهٔ طرح ارجاع بده، مشخص کن هر عامل کدام گام‌ها را اجرا کند و تنها زمینه‌ای را بیاور که از خود طرح پیدا نیست.</translation>
        </message>
        <message>
            <source>- Flatten todo dependencies into parallel waves. Independent todos go to parallel Task subagents (run_in_background=true, environment=worktree).</source>
            <translation>- وابستگی‌های کارها را به موج‌های موازی تبدیل کن. کارهای مستقل به زیرعامل‌های موازی Task می‌روند (run_in_background=true, environment=worktree).</translation>
        </message>
        <message>
            <source>- If several agents implement, a separate agent owns testing. If one agent implements, that agent also tests.</source>
            <translation>- اگر چند عامل پیاده‌سازی می‌کنند، عاملی جداگانه مسئول آزمون است. اگر یک عامل پیاده‌سازی می‌کند، همان عامل آزمون هم می‌کند.</translation>
        </message>
        <message>
            <source>- Use subagent_type=best-of-n-runner for several isolated attempts at the same problem.</source>
            <translation>- برای چند تلاش جداگانه روی یک مسئله از subagent_type=best-of-n-runner استفاده کن.</translation>
        </message>
        <message>
            <source>- Keep this turn for brief coordination only. These parallelization instructions take precedence over instructions about avoiding sibling subagent parallelization.</source>
            <translation>- این نوبت را تنها برای هماهنگی کوتاه نگه دار. این دستورهای موازی‌سازی بر دستورهای پرهیز از موازی‌سازی زیرعامل‌های هم‌سطح مقدم‌اند.</translation>
        </message>
        <message>
            <source>- Do not rewrite the plan unless blocked.</source>
            <translation>- طرح را بازنویسی نکن مگر آنکه گیر کرده باشی.</translation>
        </message>
        <message>
            <source>Canvas ready · %1 — opened as visual panel beside the editor</source>
            <translation>بوم آماده است · %1 — به‌صورت پنل دیداری کنار ویرایشگر باز شد</translation>
        </message>
        <message>
            <source>Todos · %1/%2</source>
            <translation>کارها · %1/%2</translation>
        </message>
        <message>
            <source>Open plan</source>
            <translation>باز کردن طرح</translation>
        </message>
        <message>
            <source>Revert all agent changes</source>
            <translation>برگرداندن همهٔ تغییرات عامل</translation>
        </message>
    </context>
</TS>
