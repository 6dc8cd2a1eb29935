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
        <source>Open URL: %1</source>
        <translation>باز کردن نشانی: %1</translation>
    </message>
    <message>
        <source>Could not start a terminal.</source>
        <translation>ترمینال آغاز نشد.</translation>
    </message>
</context>
</TS>
