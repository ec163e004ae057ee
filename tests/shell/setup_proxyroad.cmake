# The proxy road test makes its update servers and installations with make_update_demo.
if(TARGET tst_setup_proxyroad AND TARGET make_update_demo)
  target_compile_definitions(tst_setup_proxyroad PRIVATE
    VELX_DEMO_MAKER="$<TARGET_FILE:make_update_demo>")
  add_dependencies(tst_setup_proxyroad make_update_demo)
endif()
