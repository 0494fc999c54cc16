# Run by CPack after it has installed the components into its staging tree:
# the Python module goes where Debian's python3 looks for the modules of
# Debian packages, /usr/lib/python3/dist-packages, whatever versioned folder
# the build installs it into for the interpreter's own prefix.
file(GLOB staged_folders LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python/usr/lib/python3.*/*-packages"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python/usr/local/lib/python3.*/*-packages")
set(debian_folder "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python/usr/lib/python3/dist-packages")
foreach(folder ${staged_folders})
  file(MAKE_DIRECTORY "${debian_folder}")
  file(GLOB entries LIST_DIRECTORIES true "${folder}/*")
  foreach(entry ${entries})
    get_filename_component(name "${entry}" NAME)
    file(RENAME "${entry}" "${debian_folder}/${name}")
  endforeach()
  # The versioned folders left empty go too.
  get_filename_component(version_folder "${folder}" DIRECTORY)
  file(REMOVE_RECURSE "${version_folder}")
endforeach()
