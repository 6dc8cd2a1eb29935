<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fa_IR">
<context>
    <name>AboutPage</name>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="292"/>
        <source>About</source>
        <translation>درباره</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="294"/>
        <source>A desktop workspace for local files and cloud chat — quiet chrome, sharp tools.</source>
        <translation>فضای کاری دسکتاپ برای فایل‌های محلی و گفت‌وگوی ابری — ظاهری آرام، ابزارهایی دقیق.</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="295"/>
        <source>Desktop</source>
        <translation>دسکتاپ</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="296"/>
        <source>Copy version</source>
        <translation>کپی نسخه</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="297"/>
        <source>Workspace</source>
        <translation>فضای کاری</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="298"/>
        <source>Files stay local</source>
        <translation>فایل‌ها محلی می‌مانند</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="299"/>
        <source>Open a folder and edit on disk. Your tree never needs a cloud key.</source>
        <translation>پوشه‌ای را باز کنید و روی دیسک ویرایش کنید. درخت پروژهٔ شما هرگز به کلید ابری نیاز ندارد.</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="300"/>
        <source>Agents</source>
        <translation>عامل‌ها</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="301"/>
        <source>Cloud models</source>
        <translation>مدل‌های ابری</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="303"/>
        <source>Sign in to reach models through vorlex-server. The client does not store a provider key.</source>
        <translation>برای دسترسی به مدل‌ها از طریق vorlex-server وارد شوید. برنامه هیچ کلید ارائه‌دهنده‌ای ذخیره نمی‌کند.</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="304"/>
        <source>Workbench</source>
        <translation>میز کار</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="305"/>
        <source>Stay in flow</source>
        <translation>در جریان کار بمانید</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="307"/>
        <source>Activity bar, tabs, and resizable panels keep tools beside the work — not on top of it.</source>
        <translation>نوار فعالیت، زبانه‌ها و پنل‌های قابل تغییر اندازه ابزارها را کنار کار نگه می‌دارند — نه روی آن.</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="308"/>
        <source>Build</source>
        <translation>ساخت</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="309"/>
        <source>Version</source>
        <translation>نسخه</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="310"/>
        <source>Qt</source>
        <translation>Qt</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="311"/>
        <source>System</source>
        <translation>سیستم</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="312"/>
        <source>Architecture</source>
        <translation>معماری</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="313"/>
        <source>Language</source>
        <translation>زبان</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="314"/>
        <source>Resources</source>
        <translation>منابع</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="315"/>
        <source>Website</source>
        <translation>وب‌سایت</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="316"/>
        <source>Qt licensing</source>
        <translation>مجوز Qt</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="317"/>
        <source>Copy diagnostics</source>
        <translation>کپی اطلاعات عیب‌یابی</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="318"/>
        <location filename="../../../ui/settings/aboutpage.cpp" line="404"/>
        <source>Copied to clipboard</source>
        <translation>در کلیپ‌بورد کپی شد</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="320"/>
        <source>© %1 Vorlex. Built with Qt under the LGPL; Vazirmatn under the SIL Open Font License. All rights reserved.</source>
        <translation>© %1 Vorlex. ساخته‌شده با Qt تحت مجوز LGPL؛ قلم وزیرمتن تحت مجوز SIL Open Font License. همهٔ حقوق محفوظ است.</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="357"/>
        <source>Check for updates</source>
        <translation>بررسی به‌روزرسانی</translation>
    </message>
    <message>
        <location filename="../../../ui/settings/aboutpage.cpp" line="408"/>
        <source>Copied</source>
        <translation>کپی شد</translation>
    </message>
</context>
</TS>
