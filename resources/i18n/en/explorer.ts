<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>FindInFilesWidget</name>
    <message numerus="yes">
        <source>%n results in %1</source>
        <translation>
            <numerusform>%n result in %1</numerusform>
            <numerusform>%n results in %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n files</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Replace in up to %n file(s) (%1)?
This writes to disk and queues Changes.</source>
        <translation>
            <numerusform>Replace in up to %n file (%1)?
This writes to disk and queues Changes.</numerusform>
            <numerusform>Replace in up to %n files (%1)?
This writes to disk and queues Changes.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n listed matches</source>
        <translation>
            <numerusform>%n listed match</numerusform>
            <numerusform>%n listed matches</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Replaced %n occurrence(s) in %1%2</source>
        <translation>
            <numerusform>Replaced %n occurrence in %1%2</numerusform>
            <numerusform>Replaced %n occurrences in %1%2</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s)</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source> (%n errors)</source>
        <translation>
            <numerusform> (%n error)</numerusform>
            <numerusform> (%n errors)</numerusform>
        </translation>
    </message>
</context>
</TS>
