# Run by `cmake --install` (and by cpack) before the files are copied: makes the folders
# QOR_INSTALL_FOLDERS (relative to the prefix, under DESTDIR) that are missing, mode 755.
# The install rules would make them with the umask of the one who installs, and with umask 077
# PREFIX/lib/qormail would be root's alone: the command would then fail for every other user.
# Folders that exist already are left as they are, except, under a DESTDIR (a staging tree,
# such as the one cpack packs), the folders of the prefix itself, which others may enter.
set(folders)
foreach(folder IN LISTS QOR_INSTALL_FOLDERS)
  list(APPEND folders "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}")
endforeach()
execute_process(COMMAND sh -c "umask 022 && mkdir -p -- \"$@\"" sh ${folders}
                RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make the install folders ${folders}")
endif()

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(folder "${CMAKE_INSTALL_PREFIX}")
  while(NOT folder STREQUAL "" AND NOT folder STREQUAL "/")
    execute_process(COMMAND chmod go+rx -- "$ENV{DESTDIR}${folder}" RESULT_VARIABLE opened)
    if(NOT opened EQUAL 0)
      message(FATAL_ERROR "cannot open $ENV{DESTDIR}${folder} to every user")
    endif()
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endif()
