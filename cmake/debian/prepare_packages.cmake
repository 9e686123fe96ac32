# Run by CPack after each component is installed into its staging folder
# and before it is packed: what Debian's policy asks of every package and
# a plain `cmake --install` does not do. The copyright file and the
# changelog go to /usr/share/doc/PACKAGE, manual pages are compressed, and
# folders get the usual permissions.
find_program(GZIP gzip REQUIRED)

# CPACK_KORVANE_PACKAGES: component=package pairs.
foreach(pair IN LISTS CPACK_KORVANE_PACKAGES)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

  set(doc "${usr}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_KORVANE_DEBIAN_DIR}/copyright" "${doc}/copyright")
  file(WRITE "${doc}/changelog.Debian"
"${package} (${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Built from the korvane source tree with `make deb`.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_KORVANE_DATE}
")
  execute_process(COMMAND "${GZIP}" -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE pages "${usr}/share/man/*.[1-9]")
  foreach(page IN LISTS pages)
    execute_process(COMMAND "${GZIP}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(GLOB_RECURSE files LIST_DIRECTORIES true "${root}/*")
  foreach(f IN LISTS files)
    if(IS_DIRECTORY "${f}" AND NOT IS_SYMLINK "${f}")
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
