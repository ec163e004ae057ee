# The proxy password's secret store, once more under a private D-Bus session in which
# the test starts its own gnome-keyring-daemon. The plain run of the same executable
# covers the runs without any session bus.
velx_test_tool(VELX_DBUS_RUN_SESSION NAMES dbus-run-session FOR "tst_setup_keychain_dbus")
velx_test_tool(VELX_GNOME_KEYRING NAMES gnome-keyring-daemon FOR "tst_setup_keychain_dbus")
if(TARGET tst_setup_keychain AND VELX_DBUS_RUN_SESSION AND VELX_GNOME_KEYRING)
  add_test(NAME tst_setup_keychain_dbus
           COMMAND ${VELX_DBUS_RUN_SESSION} -- $<TARGET_FILE:tst_setup_keychain>
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  velx_test_environment(tst_setup_keychain_dbus)
  set_property(TEST tst_setup_keychain_dbus APPEND PROPERTY ENVIRONMENT
               VELX_KEYCHAIN_SESSION=1 VELX_GNOME_KEYRING=${VELX_GNOME_KEYRING})
endif()
