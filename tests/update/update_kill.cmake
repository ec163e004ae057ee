# The crash and full-disk tests drive a child process that applies an update, so they
# can kill it or cap its file sizes; the apply tests run it as an ordinary owner. The
# child's path is compiled into each of these tests.
add_executable(update_kill_driver ${CMAKE_CURRENT_LIST_DIR}/kill_driver.cpp)
target_include_directories(update_kill_driver PRIVATE ${CMAKE_SOURCE_DIR})
velx_link_existing(update_kill_driver velx_update velx_toolkit
                   Qt5::Core Qt5::Gui Qt5::Widgets Qt5::Xml)
foreach(t tst_update_kill tst_update_faults tst_update_apply)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      VELX_KILL_DRIVER="$<TARGET_FILE:update_kill_driver>")
    add_dependencies(${t} update_kill_driver)
  endif()
endforeach()
