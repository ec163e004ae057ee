# The window's update road test makes its servers and installations with
# make_update_demo too.
if(TARGET tst_setup_updateroad AND TARGET make_update_demo)
  target_compile_definitions(tst_setup_updateroad PRIVATE
    VELX_DEMO_MAKER="$<TARGET_FILE:make_update_demo>")
  add_dependencies(tst_setup_updateroad make_update_demo)
endif()
