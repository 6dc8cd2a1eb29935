<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>EntitlementStore</name>
    <message numerus="yes">
        <source>%n request(s) this period</source>
        <translation>
            <numerusform>%n request this period</numerusform>
            <numerusform>%n requests this period</numerusform>
        </translation>
    </message>
</context>
</TS>
