# sv_check_plain_host_name(<name> <value>): stops configure unless <value> is a plain DNS host
# name: dot-separated labels of letters, digits and hyphens, each 1 to 63 long and neither
# starting nor ending with a hyphen, 253 characters at most. No scheme, port, path, user or
# trailing dot: the value is pasted into https addresses as it stands.
function(sv_is_plain_host_name value out)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  set(ok FALSE)
  string(LENGTH "${value}" length)
  if(length GREATER 0 AND length LESS_EQUAL 253 AND "${value}" MATCHES "^${label}(\\.${label})*$")
    set(ok TRUE)
    string(REPLACE "." ";" labels "${value}")
    foreach(part IN LISTS labels)
      string(LENGTH "${part}" part_length)
      if(part_length GREATER 63)
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(sv_check_plain_host_name name value)
  sv_is_plain_host_name("${value}" ok)
  if(NOT ok)
    message(FATAL_ERROR "${name} must be a plain host name such as marlo-live.example (no scheme, port, path or user), not '${value}'")
  endif()
endfunction()
