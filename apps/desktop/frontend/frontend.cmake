# The web front end's build and tests, included from apps/desktop/CMakeLists.txt.
#   KESTROVA_FRONTEND_STAMP   touched after every `vite build` into apps/desktop/dist/
# Tests: FrontEnd.TypeCheck, FrontEnd.Vitest, FrontEnd.Chromium.* (headless
# Chromium against the FakeDesktop) and FrontEnd.WebKit.* (the window shell
# under Xvfb).

find_program(KESTROVA_NODE node REQUIRED)
find_program(KESTROVA_NPM npm REQUIRED)
set(KESTROVA_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(KESTROVA_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)

# node_modules from the lock file, again whenever the lock file changes. The
# copy of the lock file marks what is installed: packages that scripts/setup
# installed from the same lock file are not installed again.
set(KESTROVA_FRONTEND_MODULES ${KESTROVA_FRONTEND_DIR}/node_modules/.kestrova-lock.json)
add_custom_command(OUTPUT ${KESTROVA_FRONTEND_MODULES}
  COMMAND sh -c "cmp -s package-lock.json node_modules/.kestrova-lock.json || { \"$0\" ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.kestrova-lock.json; } && touch node_modules/.kestrova-lock.json" ${KESTROVA_NPM}
  WORKING_DIRECTORY ${KESTROVA_FRONTEND_DIR}
  DEPENDS ${KESTROVA_FRONTEND_DIR}/package-lock.json ${KESTROVA_FRONTEND_DIR}/package.json
  COMMENT "Installing the front end's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE KESTROVA_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${KESTROVA_FRONTEND_DIR}/src/* ${KESTROVA_FRONTEND_DIR}/public/*)
add_custom_command(OUTPUT ${KESTROVA_FRONTEND_STAMP}
  COMMAND ${KESTROVA_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${KESTROVA_FRONTEND_STAMP}
  WORKING_DIRECTORY ${KESTROVA_FRONTEND_DIR}
  DEPENDS ${KESTROVA_FRONTEND_SOURCES} ${KESTROVA_FRONTEND_MODULES}
    ${KESTROVA_FRONTEND_DIR}/index.html ${KESTROVA_FRONTEND_DIR}/vite.config.ts
  COMMENT "Building the front end (vite build)"
  VERBATIM)
add_custom_target(kestrova_frontend DEPENDS ${KESTROVA_FRONTEND_STAMP})

if(KESTROVA_BUILD_TESTS)
  add_test(NAME FrontEnd.TypeCheck
    COMMAND ${KESTROVA_NODE} node_modules/typescript/bin/tsc --noEmit -p .
    WORKING_DIRECTORY ${KESTROVA_FRONTEND_DIR})
  add_test(NAME FrontEnd.Vitest
    COMMAND ${KESTROVA_NODE} node_modules/vitest/vitest.mjs run --reporter=dot
    WORKING_DIRECTORY ${KESTROVA_FRONTEND_DIR})
  # Both keep the processor busy with workers of their own: counted as two jobs, so that
  # scripts/suite runs them beside the window checks at the normal priority, not in the
  # rest of the suite below it, where a loaded two-core run starved Vitest past its time-out.
  set_tests_properties(FrontEnd.TypeCheck FrontEnd.Vitest PROPERTIES TIMEOUT 300 ENVIRONMENT "NO_COLOR=1" PROCESSORS 2)
  file(GLOB KESTROVA_FRONTEND_SCENARIOS CONFIGURE_DEPENDS ${KESTROVA_FRONTEND_DIR}/tests/scenarios/*.test.mjs)
  foreach(scenario IN LISTS KESTROVA_FRONTEND_SCENARIOS)
    get_filename_component(name ${scenario} NAME_WE)
    add_test(NAME FrontEnd.Chromium.${name} COMMAND ${KESTROVA_NODE} --test ${scenario}
      WORKING_DIRECTORY ${KESTROVA_FRONTEND_DIR})
    # Each scenario drives a Chromium of several processes: counted as two
    # jobs, so that one job per core leaves room for them and their timers.
    set_tests_properties(FrontEnd.Chromium.${name} PROPERTIES TIMEOUT 420 PROCESSORS 2)
  endforeach()
  # The fixture research package's built page behind the studio double.
  set_tests_properties(FrontEnd.Chromium.research-page PROPERTIES FIXTURES_REQUIRED research_package
    ENVIRONMENT "KESTROVA_RESEARCH_BUILD=${PROJECT_BINARY_DIR}/tests/research-package/build")
endif()

# Each WebKit run starts a real desktop under its own Xvfb, most of them with
# the real engine; each runs with no other window or browser check beside it
# (their timing checks, a drag or a streamed answer, do not hold beside a
# busy suite): scripts/suite runs them one at a time, with at most one
# browser scenario or test of a fixture beside them and the rest of the
# suite at a lower priority.
# Their time-outs allow about ten times what each takes on a busy 16-core
# machine: pinned to two busy cores they took five to ten times as long.
# The WebKit runs: the built front end in the real window shell under Xvfb
# (the shell probe with --front-end) and in the desktop program itself
# (kestrova-desktop-under-test, tests/support/desktop-under-test).
if(KESTROVA_BUILD_TESTS)
  add_executable(kestrova-desktop-under-test ${PROJECT_SOURCE_DIR}/tests/support/desktop-under-test/main.cpp)
  target_link_libraries(kestrova-desktop-under-test PRIVATE kestrova_desktop_shell)
  add_test(NAME FrontEnd.WebKit.StartupWindow
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/startup-window.test.mjs)
  set_tests_properties(FrontEnd.WebKit.StartupWindow PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "KESTROVA_SHELL_PROBE=$<TARGET_FILE:kestrova-shell-probe>")
  add_test(NAME FrontEnd.WebKit.Desktop
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/desktop.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Desktop PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>")
  # The title bar's client version, the page 更新 (also of a build without an update channel)
  # and, with the variable, the page 开发预览.
  add_test(NAME FrontEnd.WebKit.Updates
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/updates.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Updates PROPERTIES RUN_SERIAL TRUE TIMEOUT 300
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>")
  # The update road: 0.3.3 and 0.3.4 of the stripped desktop under test with the tool host and the
  # window's web-process extension, packed once per suite run into fixture installers
  # (tests/support/update-road); 0.3.3 installed, updated to 0.3.4 through the release fixture and
  # the installer, and closed.
  add_test(NAME UpdateRoad.Pack COMMAND kestrova-update-road-packer ${PROJECT_BINARY_DIR}/tests/update-road
    $<TARGET_FILE:kestrova-desktop-under-test> $<TARGET_FILE:kestrova-tool-host> $<TARGET_FILE:kestrova-web-memory>
    ${KESTROVA_SERVICE_HOST})
  set_tests_properties(UpdateRoad.Pack PROPERTIES FIXTURES_SETUP update_road TIMEOUT 180)
  add_test(NAME FrontEnd.WebKit.UpdateRoad
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/update-road.test.mjs)
  set_tests_properties(FrontEnd.WebKit.UpdateRoad PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 FIXTURES_REQUIRED update_road
    ENVIRONMENT "KESTROVA_UPDATE_ROAD=${PROJECT_BINARY_DIR}/tests/update-road;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_SETUP=$<TARGET_FILE:kestrova-setup>")
  # A new user's sign-in: the desktop on the fixture account service and a private keyring; the
  # guest's questions pasted through the real clipboard wait through the phone and the WeChat sign-in.
  add_test(NAME FrontEnd.WebKit.SignIn
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/sign-in.test.mjs)
  set_tests_properties(FrontEnd.WebKit.SignIn PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_CLIPBOARD_OWNER=$<TARGET_FILE:kestrova-clipboard-owner>")
  # The title bar's data chip and the composer's error line, recorded in every document through
  # three sign-ins and two sign-outs of the desktop as scripts/demo starts it (the packed research
  # releases), and the chip at the window's minimum width.
  add_test(NAME FrontEnd.WebKit.SignInDataChip
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/sign-in-chip.test.mjs)
  set_tests_properties(FrontEnd.WebKit.SignInDataChip PROPERTIES RUN_SERIAL TRUE TIMEOUT 420
    FIXTURES_REQUIRED "research_package;research_release"
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_RESEARCH_RELEASES=${PROJECT_BINARY_DIR}/tests/research-release")
  # The terminal view: signed in, with the real engine of runtime/codex; Ctrl+V with text on the
  # real clipboard, and without; a paste holding the paste's end marker and controls, by the X
  # server's Ctrl+V, Ctrl+Shift+V and Shift+Insert and by the middle button (the primary
  # selection), running nothing.
  add_test(NAME FrontEnd.WebKit.Terminal
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/terminal.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Terminal PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_CLIPBOARD_OWNER=$<TARGET_FILE:kestrova-clipboard-owner>")
  # The composer's keys in the real web view; signed in with the real engine: "@" and its fuzzy
  # search, a long text pasted through the real clipboard, shown in the text box and sent, an image
  # on the real clipboard as image/png alone pasted as its image card, and the search palette's
  # restored query.
  add_test(NAME FrontEnd.WebKit.Composer
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/composer.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Composer PROPERTIES RUN_SERIAL TRUE TIMEOUT 420
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_CLIPBOARD_OWNER=$<TARGET_FILE:kestrova-clipboard-owner>")
  # The conversation sidebar, the global search and the shortcuts, signed in.
  add_test(NAME FrontEnd.WebKit.Sidebar
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/sidebar.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Sidebar PROPERTIES RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>")
  # The custom model form: a signed-in user's model test against a closed loopback port, and one
  # that passes through the real engine against a scripted service and is offered in the composer;
  # then one on the demo's model service (the fixture model provider) that passes too.
  add_test(NAME FrontEnd.WebKit.CustomModel
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/custom-model.test.mjs)
  set_tests_properties(FrontEnd.WebKit.CustomModel PROPERTIES RUN_SERIAL TRUE TIMEOUT 420
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_MODEL_PROVIDER=$<TARGET_FILE:kestrova-model-provider>")
  # Messages sent during a run (queued, steered) with the real engine; a new conversation's first
  # follow-up typed without a click; a long new conversation following its latest turn.
  add_test(NAME FrontEnd.WebKit.Followups
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/followups.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Followups PROPERTIES RUN_SERIAL TRUE TIMEOUT 600
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>")
  # Follow-ups pasted and sent 0 to 1.5 s after a question (62 tries in one desktop, new and
  # existing conversations): each a run, a queued follow-up or the composer's text; the paste
  # right after Enter lands in the thread's composer. Among the window checks one at a time: beside
  # the rest of the suite on two cores it took twice as long (440 s against 210 s) and made the rest
  # end last.
  add_test(NAME FrontEnd.WebKit.FollowupTiming
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/followup-timing.test.mjs)
  set_tests_properties(FrontEnd.WebKit.FollowupTiming PROPERTIES RUN_SERIAL TRUE TIMEOUT 900
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_CLIPBOARD_OWNER=$<TARGET_FILE:kestrova-clipboard-owner>")
  # A long conversation that follows its latest turn at three spacings of the turns, new and
  # opened again, and leaves that only by the reader's own scroll. It waits between the turns as
  # a user does (about six minutes), so it runs beside the rest of the suite rather than among
  # the window checks one at a time; the view must follow there too. Its high cost starts it first.
  add_test(NAME FrontEnd.WebKit.Follow
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/follow.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Follow PROPERTIES TIMEOUT 1500 COST 10000
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_CLIPBOARD_OWNER=$<TARGET_FILE:kestrova-clipboard-owner>")
  # A synchronous question of the engine answered in the composer's panel, the turn going on.
  add_test(NAME FrontEnd.WebKit.Questions
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/questions.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Questions PROPERTIES RUN_SERIAL TRUE TIMEOUT 360
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>")
  # The thread view: a stored conversation read back, and the road of one message with the real engine.
  add_test(NAME FrontEnd.WebKit.Thread
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/thread.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Thread PROPERTIES RUN_SERIAL TRUE TIMEOUT 560
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_MODEL_PROVIDER=$<TARGET_FILE:kestrova-model-provider>;KESTROVA_TEST_OUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/webkit-output")
  # Purchases as a new user makes them: a subscription and a top-up paid in the test mode, the orders,
  # one hosted message in the usage; with the real engine and the fixture model provider.
  add_test(NAME FrontEnd.WebKit.Commerce
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/commerce.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Commerce PROPERTIES RUN_SERIAL TRUE TIMEOUT 300
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_MODEL_PROVIDER=$<TARGET_FILE:kestrova-model-provider>;KESTROVA_TEST_OUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/webkit-output")
  # Market data as a new user meets them: the preparation screen over a slow download, the newest daily
  # date, the road of one message, the store moved to a typed folder, a refused object and "重试".
  add_test(NAME FrontEnd.WebKit.Market
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/market.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Market PROPERTIES RUN_SERIAL TRUE TIMEOUT 900
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_MODEL_PROVIDER=$<TARGET_FILE:kestrova-model-provider>")
  # Message content: math, diagrams and highlighted code in the real web view under the product's policy.
  add_test(NAME FrontEnd.WebKit.MessageContent
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/message-content.test.mjs)
  set_tests_properties(FrontEnd.WebKit.MessageContent PROPERTIES RUN_SERIAL TRUE TIMEOUT 600
    ENVIRONMENT "KESTROVA_SHELL_PROBE=$<TARGET_FILE:kestrova-shell-probe>;KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>")
  # Every screen and settings page laid out in light and dark (screenshots under webkit-output/layout),
  # the appearance reaching the conversation, the WeChat QR picture decoding, copies on the clipboard.
  add_test(NAME FrontEnd.WebKit.Layout
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/layout.test.mjs)
  set_tests_properties(FrontEnd.WebKit.Layout PROPERTIES RUN_SERIAL TRUE TIMEOUT 420
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>;KESTROVA_TEST_OUTPUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/webkit-output")
  # Closing the window with unsaved interface state: the close waits for the write; a refused one is held once.
  add_test(NAME FrontEnd.WebKit.WindowClose
    COMMAND ${KESTROVA_NODE} --test ${KESTROVA_FRONTEND_DIR}/tests/webkit/window-close.test.mjs)
  set_tests_properties(FrontEnd.WebKit.WindowClose PROPERTIES RUN_SERIAL TRUE TIMEOUT 300
    ENVIRONMENT "KESTROVA_DESKTOP_UNDER_TEST=$<TARGET_FILE:kestrova-desktop-under-test>;KESTROVA_ACCOUNT_SERVICE=$<TARGET_FILE:kestrova-account-service>")
endif()
