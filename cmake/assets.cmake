# halvane_pack_assets(TARGET NAME fn DIST dir ICON png OUTPUT file.cpp [AFTER target])
#   A target that packs the web UI's build output in `dir` into `file.cpp`,
#   which defines `const halvane::context::AssetSource& fn()`. It runs at
#   every build, after `target` when given (the UI's own build); the packer
#   rewrites the source only when its text changes, so an unchanged UI
#   recompiles nothing. Add `file.cpp` to the sources of whoever embeds it
#   and make that depend on TARGET.
function(halvane_pack_assets target)
  cmake_parse_arguments(ARG "" "NAME;DIST;ICON;OUTPUT;AFTER" "" ${ARGN})
  add_custom_target(${target}
    COMMAND halvane-pack-assets --name ${ARG_NAME} --dist ${ARG_DIST} --icon ${ARG_ICON} --out ${ARG_OUTPUT}
    BYPRODUCTS ${ARG_OUTPUT}
    DEPENDS halvane-pack-assets
    COMMENT "Packing the web UI from ${ARG_DIST}"
    VERBATIM)
  if(ARG_AFTER)
    # The UI's folder joins the build after this one: look for its target
    # once every folder has been read (the names are put in now: a deferred
    # call would read the variables only when it runs).
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _halvane_pack_after [[${target}]] [[${ARG_AFTER}]])")
  endif()
endfunction()

function(_halvane_pack_after target after)
  if(TARGET ${after})
    add_dependencies(${target} ${after})
  else()
    message(WARNING "${target}: no target ${after} builds the web UI; packing what is there")
  endif()
endfunction()
