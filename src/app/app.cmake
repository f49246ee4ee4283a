# The application shell's toolkit-free logic: start-up and activation, the server manager
# and the update controller. The window in ui/ binds it to GTK.
add_library(appshell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/APIServerManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppLifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateController.cpp
)
target_include_directories(appshell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(appshell PUBLIC appserver discovery platform_runtime updater)
target_compile_definitions(appshell PRIVATE
  OSTRILO_UPDATE_HOST="${OSTRILO_UPDATE_HOST}"
  OSTRILO_VERSION="${PROJECT_VERSION}")
