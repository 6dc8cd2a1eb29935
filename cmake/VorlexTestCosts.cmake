# Seconds each of the longest tests took in a first run on two busy cores,
# so that a first run (no cost data of ctest's own yet) starts them first
# instead of letting one started last stretch the end of the suite.
set(VORLEX_TEST_COSTS
    tst_assistantblocks 375 tst_assistantpaints 250 tst_assistanttables 225 tst_assistantclicks 200 tst_chatjourneys 280
    tst_browsertools 170 tst_chatjourneyedits 150 tst_chatidle 135 tst_chatjourneyagents 70
    tst_sshhostinstall 160 tst_environmentproxy 139 tst_browserhandover 138 tst_browserfiles 100
    tst_lsptoolservers 98 tst_sourcecontrol 95 tst_win_qt_glue 93 tst_cdpconnection 78 tst_cloudprovider 70
    tst_remotefilebackend 63
    tst_chatwriteback 63 tst_gittools 61 tst_updateservice 58 tst_gitargs 57 tst_chatpictures 54
    tst_browserpages 53 tst_lspclient 52 tst_chatbigframes 51 tst_transcriptview 50 tst_localapiroutes 43
    tst_fstreeglob 42 tst_http2bounds 42 tst_gitisolation 40 tst_grep 39 tst_sshtunnel 34 tst_lspmanager 34
    tst_remotefolderpicker 33 tst_sshhostscripts 33 tst_sshsession 33 tst_localapihttp 33 tst_browserprocess 33
    tst_browserpanels 30 tst_securestore 28 tst_settingskeyring 27 tst_settingsplans 25 tst_editorai 25
    tst_ignore 24 tst_canvasruntime 23 tst_settingspage 22 tst_localapikeyring 22 tst_gitops 22
    tst_indexwatch 22 tst_agenttools 22 tst_chatkeyring 22 tst_editorarea 21 tst_mainwindow 21
    tst_preferencessync 21 tst_searchremote 20 tst_windowstatus 20 tst_editor 20 tst_lsptools 19
    tst_rivodewebtools 19 tst_workspacetreemodel 18 tst_browsercomputeruse 18 tst_sshsessionservice 18
    tst_apiclient 18 tst_shellsessionservice 17 tst_chatpage 17 tst_statusrows 17 tst_sshfsmount 17
    tst_agentlist 16 tst_windowremote 16 tst_windowurls 15 tst_crash 15 tst_productinbox 14 win_prefix 13
    tst_app 13 tst_editorfind 13 tst_editorlsp 13 tst_announcements 13 tst_sessionmanager 13 tst_fsedittools 12
    tst_sshremoteworkspace 12 tst_settingssections 12 tst_gitworktrees 12 tst_rivodeshelltools 11
    tst_localapiclient 11 tst_billingcalls 11 tst_sshgoracle 11 tst_lspremote 11 tst_browserservice 11
    tst_winbrowserpipe 11 tst_chatqueue 10 canvas_runtime_js 10)

# vorlex_test_cost(name): gives the test its listed cost, if it has one.
function(vorlex_test_cost name)
    list(FIND VORLEX_TEST_COSTS ${name} at)
    if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET VORLEX_TEST_COSTS ${at} cost)
        set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
endfunction()
