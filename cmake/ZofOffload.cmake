# Device code carried as generic SPIR-V: modules written as SPIR-V assembly, assembled and
# validated at build time, and packed into the compiler's offload bundle.
find_program(ZOF_SPIRV_AS spirv-as REQUIRED)
find_program(ZOF_SPIRV_VAL spirv-val REQUIRED)

# zof_spirv_module(<variable> <source.spvasm>): sets <variable> to the module assembled from
# <source> at build time (SPIR-V 1.2, validated for the OpenCL 2.2 environment). A module that
# fails validation is not kept, so the next build tries again.
function(zof_spirv_module variable source)
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(name ${source} NAME_WE)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/spirv)
  set(module ${CMAKE_CURRENT_BINARY_DIR}/spirv/${name}.spv)
  add_custom_command(OUTPUT ${module}
    COMMAND ${ZOF_SPIRV_AS} --target-env spv1.2 ${source} -o ${module}.unchecked
    COMMAND ${ZOF_SPIRV_VAL} --target-env opencl2.2 ${module}.unchecked
    COMMAND ${CMAKE_COMMAND} -E rename ${module}.unchecked ${module}
    DEPENDS ${source}
    COMMENT "Assembling and validating SPIR-V module ${name}"
    VERBATIM)
  set(${variable} ${module} PARENT_SCOPE)
endfunction()

# zof_offload_device_code(<target> <wrapper name> <source.spvasm>): the device code of <target>
# is the module of <source>, carried in an offload bundle of two entries (the empty host entry
# and the generic SPIR-V entry) whose wrapper the build defines as <wrapper name>; the target's
# source registers it with ZOF_REGISTER_OFFLOAD_KERNELS.
function(zof_offload_device_code target wrapper source)
  zof_spirv_module(module ${source})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${wrapper}.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND zof_offload_bundler ${generated} ${wrapper} ${module}
    DEPENDS zof_offload_bundler ${module}
    COMMENT "Bundling device code ${wrapper}"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
endfunction()
