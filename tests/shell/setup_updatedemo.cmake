# The tests that run the program on the update road make their servers and
# installations with make_update_demo; its path is compiled into them.
foreach(t tst_setup_updateruns tst_setup_updatekill)
  if(TARGET ${t} AND TARGET make_update_demo)
    target_compile_definitions(${t} PRIVATE
      VELX_DEMO_MAKER="$<TARGET_FILE:make_update_demo>")
    add_dependencies(${t} make_update_demo)
  endif()
endforeach()
# Both restore modes, the large demo and its recovery, each a series of real runs: on a
# sanitized build on busy cores the whole test takes up to about eight minutes.
if(TARGET tst_setup_updatekill)
  set_tests_properties(tst_setup_updatekill PROPERTIES TIMEOUT 900)
endif()
