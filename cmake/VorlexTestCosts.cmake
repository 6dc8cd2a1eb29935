# Seconds each of the longest tests took, so that a first run (no cost data
# of ctest's own yet) starts them first instead of letting one started last
# stretch the end of the suite.
set(VORLEX_TEST_COSTS
    tst_chatjourneys 84 tst_browsertools 79 tst_win_qt_glue 70 tst_updateservice 65 tst_gitargs 54
    tst_gittools 43 tst_lspclient 42 tst_sshhostinstall 40 tst_sourcecontrol 38 tst_chatpictures 38
    tst_cloudprovider 36 tst_headlessserve 35 tst_remotefolderpicker 34 tst_localapihttp 34 tst_lspmanager 32
    tst_sshsession 30 tst_remotefilebackend 30 tst_securestore 28 tst_browserprocess 28 tst_settingskeyring 27
    tst_localapikeyring 24 tst_gitisolation 23 tst_browserfiles 23 tst_transcriptview 22 tst_settingsplans 22
    tst_gitops 22 tst_chatkeyring 22 tst_editorai 21 tst_searchremote 20 tst_preferencessync 20
    tst_indexwatch 20 tst_workspacetreemodel 19 tst_lsptools 19 tst_fstreeglob 18 tst_apiclient 17
    tst_statusrows 16 tst_sshtunnel 16 tst_sshfsmount 16 tst_browserpanels 16 tst_agenttools 16
    tst_sshsessionservice 15 tst_gitworktrees 15 tst_crash 15 tst_agentlist 15 tst_gitrunner 13 tst_http2bounds 40
    tst_fsedittools 13 tst_editorlsp 13 tst_shellsessionservice 12 tst_sessionmanager 12 tst_rivodeshelltools 12
    tst_localapiclient 12 tst_gitremote 12 tst_windowremote 11 tst_sshremoteworkspace 11 tst_lspremote 11
    tst_billingcalls 11 tst_localapiroutes 10)

# vorlex_test_cost(name): gives the test its listed cost, if it has one.
function(vorlex_test_cost name)
    list(FIND VORLEX_TEST_COSTS ${name} at)
    if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET VORLEX_TEST_COSTS ${at} cost)
        set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
endfunction()
