# The tests that run the program on the update road make their servers and
# installations with make_update_demo; its path is compiled into them.
foreach(t tst_setup_updateruns tst_setup_updatekill)
  if(TARGET ${t} AND TARGET make_update_demo)
    target_compile_definitions(${t} PRIVATE
      VELX_DEMO_MAKER="$<TARGET_FILE:make_update_demo>")
    add_dependencies(${t} make_update_demo)
  endif()
endforeach()
