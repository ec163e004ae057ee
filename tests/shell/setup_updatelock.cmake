# The restore mode, lock and root-over tests run the program against the update demo too.
foreach(t tst_setup_restoremode tst_setup_updatelock tst_setup_rootover tst_setup_powercut)
  if(TARGET ${t} AND TARGET make_update_demo)
    target_compile_definitions(${t} PRIVATE
      VELX_DEMO_MAKER="$<TARGET_FILE:make_update_demo>")
    add_dependencies(${t} make_update_demo)
  endif()
endforeach()
