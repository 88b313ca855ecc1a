# Run by `cmake --install` for the files an operator's system changes after the install:
# each is put in place only where none is, and the output says which were kept.
#   - the quota database (its SMS history and quota settings) with the -wal and -shm
#     files of its write-ahead log, made when missing and then kept by the quota layer,
#     so that an administrator in the database's group uses it without write access to
#     the program folder;
#   - the environment file of the service manager's systemd unit; the unit itself names
#     the installed kivo-scmd and is replaced each time.
# Set by the caller: KIVO_QUOTA_DB_SOURCE (the build's empty database), KIVO_SCMD_UNIT_SOURCE,
# KIVO_SCMD_ENV_SOURCE, and the folders KIVO_BINDIR, KIVO_SYSCONFDIR relative to the prefix.

# Owner and group read and write: the quota database holds every recorded SMS.
set(_private OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE)
set(_public OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Installs `source` into `folder` (under DESTDIR) unless a file of that name is there.
function(kivo_install_once source folder)
  get_filename_component(_name "${source}" NAME)
  set(_target "${folder}/${_name}")
  if(EXISTS "${_target}" OR IS_SYMLINK "${_target}")
    message(STATUS "Kept: ${_target} (there already; never replaced)")
  else()
    file(INSTALL "${source}" DESTINATION "${folder}" PERMISSIONS ${ARGN})
  endif()
endfunction()

set(_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KIVO_BINDIR}")
set(_db "${_bin}/kivoioctr.mdb")
kivo_install_once("${KIVO_QUOTA_DB_SOURCE}" "${_bin}" ${_private})
foreach(_suffix -wal -shm)
  set(_companion "${_db}${_suffix}")
  if(NOT EXISTS "${_companion}" AND NOT IS_SYMLINK "${_companion}")
    message(STATUS "Making: ${_companion}")
    file(TOUCH "${_companion}")
    file(CHMOD "${_companion}" PERMISSIONS ${_private})
    # The database's owner and group: whoever may use the database may use them.
    execute_process(COMMAND chown --reference=${_db} ${_companion} RESULT_VARIABLE _failed)
    if(_failed)
      message(WARNING "could not give ${_companion} the owner and group of ${_db}")
    endif()
  endif()
endforeach()

if(KIVO_SCMD_UNIT_SOURCE)
  # The unit names the installed paths themselves (the prefix given to --install).
  set(KIVO_SCMD "${CMAKE_INSTALL_PREFIX}/${KIVO_BINDIR}/kivo-scmd")
  set(KIVO_SCMD_ENV "${CMAKE_INSTALL_PREFIX}/${KIVO_SYSCONFDIR}/kivo-scmd.env")
  set(_units "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  message(STATUS "Installing: ${_units}/kivo-scmd.service")
  configure_file("${KIVO_SCMD_UNIT_SOURCE}" "${_units}/kivo-scmd.service" @ONLY)
  file(CHMOD "${_units}/kivo-scmd.service" PERMISSIONS ${_public})
  kivo_install_once("${KIVO_SCMD_ENV_SOURCE}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KIVO_SYSCONFDIR}" ${_public})
endif()
