<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>AuthDialog</name>
    <message>
        <source>Account</source>
        <translation>حساب کاربری</translation>
    </message>
    <message>
        <source>Create your account</source>
        <translation>حساب خود را بسازید</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>ورود</translation>
    </message>
    <message>
        <source>%1 opens in your browser. Finish there and this window signs you in automatically.</source>
        <translation>%1 در مرورگر شما باز می‌شود. کار را آنجا تمام کنید؛ این پنجره خودکار شما را وارد می‌کند.</translation>
    </message>
    <message>
        <source>Create account</source>
        <translation>ساخت حساب</translation>
    </message>
    <message>
        <source>Waiting for browser…</source>
        <translation>در انتظار مرورگر…</translation>
    </message>
    <message>
        <source>Continue in browser</source>
        <translation>ادامه در مرورگر</translation>
    </message>
    <message>
        <source>Complete sign-in in the browser, then return here.</source>
        <translation>ورود را در مرورگر کامل کنید، سپس به اینجا برگردید.</translation>
    </message>
    <message>
        <source>Copy link</source>
        <translation>کپی پیوند</translation>
    </message>
    <message>
        <source>Open again</source>
        <translation>باز کردن دوباره</translation>
    </message>
</context>
<context>
    <name>NotificationInboxPopover</name>
    <message>
        <source>Test</source>
        <translation>آزمایشی</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>Announcements</source>
        <translation>اطلاعیه‌ها</translation>
    </message>
    <message>
        <source>No announcements yet.</source>
        <translation>هنوز اطلاعیه‌ای نیست.</translation>
    </message>
    <message>
        <source>Sign in to see product announcements.</source>
        <translation>برای دیدن اطلاعیه‌های محصول وارد شوید.</translation>
    </message>
</context>
<context>
    <name>PasswordLineEdit</name>
    <message>
        <source>Hide password</source>
        <translation>پنهان کردن گذرواژه</translation>
    </message>
    <message>
        <source>Show password</source>
        <translation>نمایش گذرواژه</translation>
    </message>
</context>
<context>
    <name>PhoneVerifyDialog</name>
    <message>
        <source>Verify mobile number</source>
        <translation>تأیید شمارهٔ موبایل</translation>
    </message>
    <message>
        <source>We&apos;ll send a 6-digit SMS code so we know this number is yours.</source>
        <translation>یک کد ۶ رقمی پیامکی می‌فرستیم تا مطمئن شویم این شماره مال شماست.</translation>
    </message>
    <message>
        <source>Mobile number</source>
        <translation>شمارهٔ موبایل</translation>
    </message>
    <message>
        <source>Send code</source>
        <translation>ارسال کد</translation>
    </message>
    <message>
        <source>6-digit code</source>
        <translation>کد ۶ رقمی</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>تأیید</translation>
    </message>
    <message>
        <source>Send again (%1s)</source>
        <translation>ارسال دوباره (%1 ثانیه)</translation>
    </message>
    <message>
        <source>Send again</source>
        <translation>ارسال دوباره</translation>
    </message>
    <message>
        <source>Working…</source>
        <translation>در حال انجام…</translation>
    </message>
    <message>
        <source>Sign in first.</source>
        <translation>ابتدا وارد شوید.</translation>
    </message>
    <message>
        <source>Enter a valid Iranian mobile number (09xxxxxxxxx).</source>
        <translation>یک شمارهٔ موبایل معتبر ایرانی وارد کنید (09xxxxxxxxx).</translation>
    </message>
    <message>
        <source>Enter the 6-digit code from SMS.</source>
        <translation>کد ۶ رقمی پیامک را وارد کنید.</translation>
    </message>
    <message>
        <source>Could not send the SMS.</source>
        <translation>ارسال پیامک ممکن نشد.</translation>
    </message>
    <message>
        <source>Incorrect code.</source>
        <translation>کد نادرست است.</translation>
    </message>
</context>
<context>
    <name>ProductBanner</name>
    <message>
        <source>Open</source>
        <translation>باز کردن</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>بستن</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>تازه‌ها</translation>
    </message>
</context>
<context>
    <name>SignInPromptOverlay</name>
    <message>
        <source>Welcome to Vorlex</source>
        <translation>به Vorlex خوش آمدید</translation>
    </message>
    <message>
        <source>Sign in or create an account to use cloud Agents. You can skip and keep coding on this computer.</source>
        <translation>برای استفاده از عامل‌های ابری وارد شوید یا حساب بسازید. می‌توانید این مرحله را رد کنید و روی همین رایانه به کدنویسی ادامه دهید.</translation>
    </message>
    <message>
        <source>Cloud Agents and models after you sign in</source>
        <translation>عامل‌ها و مدل‌های ابری پس از ورود</translation>
    </message>
    <message>
        <source>Your local files stay on this computer</source>
        <translation>فایل‌های محلی شما روی همین رایانه می‌مانند</translation>
    </message>
    <message>
        <source>Skip now — you can sign in later anytime</source>
        <translation>فعلاً رد شوید — هر وقت خواستید می‌توانید وارد شوید</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>ورود</translation>
    </message>
    <message>
        <source>Create account</source>
        <translation>ساخت حساب</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>رد شدن</translation>
    </message>
</context>
<context>
    <name>UsagePopover</name>
    <message>
        <source>Not signed in</source>
        <translation>وارد نشده‌اید</translation>
    </message>
    <message>
        <source>Sign in to see plan usage.</source>
        <translation>برای دیدن مصرف طرح وارد شوید.</translation>
    </message>
    <message>
        <source>Plans</source>
        <translation>طرح‌ها</translation>
    </message>
    <message>
        <source>active</source>
        <translation>فعال</translation>
    </message>
    <message>
        <source>Manage plan</source>
        <translation>مدیریت طرح</translation>
    </message>
    <message>
        <source>No active plan</source>
        <translation>طرح فعالی ندارید</translation>
    </message>
    <message>
        <source>Subscribe to use cloud AI.</source>
        <translation>برای استفاده از هوش مصنوعی ابری مشترک شوید.</translation>
    </message>
    <message>
        <source>Choose a plan</source>
        <translation>انتخاب طرح</translation>
    </message>
    <message>
        <source>Account settings…</source>
        <translation>تنظیمات حساب…</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>خروج از حساب</translation>
    </message>
</context>
<context>
    <name>EntitlementStore</name>
    <message numerus="yes">
        <source>%n request(s) this period</source>
        <translation>
            <numerusform>%n درخواست در این دوره</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>SessionManager</name>
    <message>
        <source>Could not remove the sign-in from this computer.</source>
        <translation>حذف ورود از این رایانه ممکن نشد.</translation>
    </message>
</context>
</TS>
