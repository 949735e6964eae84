# The heap allocator of the host process. The plug-ins and the store it loads
# allocate through it too; a listing makes about a hundred small allocations
# per certificate, so it is the largest single share of a listing's time.
# mimalloc measured best over HTTP (see README, Performance); glibc remains
# selectable. Under the sanitizers glibc is used whatever is chosen:
# AddressSanitizer puts its own malloc in place, and a second replacement
# would fight it.
set(CERTMGT_HOST_ALLOCATOR "mimalloc" CACHE STRING "Heap allocator of wshost: mimalloc or glibc")
set_property(CACHE CERTMGT_HOST_ALLOCATOR PROPERTY STRINGS mimalloc glibc)

function(certmgt_link_host_allocator target)
  if(CERTMGT_SANITIZE OR CERTMGT_HOST_ALLOCATOR STREQUAL "glibc")
    return()
  endif()
  if(NOT CERTMGT_HOST_ALLOCATOR STREQUAL "mimalloc")
    message(FATAL_ERROR "CERTMGT_HOST_ALLOCATOR must be mimalloc or glibc, not ${CERTMGT_HOST_ALLOCATOR}")
  endif()
  find_package(mimalloc 2.0 REQUIRED)
  # Linked as a shared library ahead of the C library, its malloc and free
  # are the ones every object of the process binds to.
  target_link_libraries(${target} PRIVATE mimalloc)
endfunction()
