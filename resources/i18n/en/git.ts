<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>GitService</name>
    <message numerus="yes">
        <source>Staged %n file(s).</source>
        <translation>
            <numerusform>Staged %n file.</numerusform>
            <numerusform>Staged %n files.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Unstaged %n file(s).</source>
        <translation>
            <numerusform>Unstaged %n file.</numerusform>
            <numerusform>Unstaged %n files.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Discarded %n file(s).</source>
        <translation>
            <numerusform>Discarded %n file.</numerusform>
            <numerusform>Discarded %n files.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>SourceControlWidget</name>
    <message numerus="yes">
        <source>%n incoming</source>
        <translation>
            <numerusform>%n incoming</numerusform>
            <numerusform>%n incoming</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n outgoing</source>
        <translation>
            <numerusform>%n outgoing</numerusform>
            <numerusform>%n outgoing</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Pull %n commit(s) from %1</source>
        <translation>
            <numerusform>Pull %n commit from %1</numerusform>
            <numerusform>Pull %n commits from %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Push %n commit(s) to %1</source>
        <translation>
            <numerusform>Push %n commit to %1</numerusform>
            <numerusform>Push %n commits to %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>+%n more staged file(s) not shown.</source>
        <translation>
            <numerusform>+%n more staged file not shown.</numerusform>
            <numerusform>+%n more staged files not shown.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>+%n more file(s) not shown — narrow the working tree or stage in batches.</source>
        <translation>
            <numerusform>+%n more file not shown — narrow the working tree or stage in batches.</numerusform>
            <numerusform>+%n more files not shown — narrow the working tree or stage in batches.</numerusform>
        </translation>
    </message>
</context>
</TS>
