<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>SettingsPage</name>
    <message numerus="yes">
        <source>%n server(s)</source>
        <translation>
            <numerusform>%n server</numerusform>
            <numerusform>%n servers</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n event(s)</source>
        <translation>
            <numerusform>%n event</numerusform>
            <numerusform>%n events</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n command(s)</source>
        <translation>
            <numerusform>%n command</numerusform>
            <numerusform>%n commands</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n skill(s). User skills apply to every workspace; project skills stay in the repo.</source>
        <translation>
            <numerusform>%n skill. User skills apply to every workspace; project skills stay in the repo.</numerusform>
            <numerusform>%n skills. User skills apply to every workspace; project skills stay in the repo.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n model(s) available on your plan.</source>
        <translation>
            <numerusform>%n model available on your plan.</numerusform>
            <numerusform>%n models available on your plan.</numerusform>
        </translation>
    </message>
</context>
</TS>
