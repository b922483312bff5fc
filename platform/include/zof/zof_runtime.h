// Public host interface of the zof runtime, CPU platform.
//
// C types and C-linkage functions, plus the C++ conveniences a GPU toolchain's header offers
// (typed allocation overloads, default arguments, the launch template of zof_device.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZOF_DEFAULT(value) = value
#define ZOF_EXTERN_C extern "C"
#else
#define ZOF_DEFAULT(value)
#define ZOF_EXTERN_C
#endif

#define ZOF_API ZOF_EXTERN_C __attribute__((visibility("default")))

// Public enumerations. In C++ they have the fixed underlying type int, so that any int a caller
// passes in an enum-typed field or parameter is a valid value that the runtime can check and
// refuse; in C every enum is compatible with an integer type anyway.
#ifdef __cplusplus
#define ZOF_ENUM(name) enum name : int
#else
#define ZOF_ENUM(name) enum name
#endif

// ---------------------------------------------------------------------------------------------
// Errors

typedef ZOF_ENUM(zofError_t) {
  zofSuccess = 0,
  zofErrorInvalidValue = 1,
  zofErrorOutOfMemory = 2,
  zofErrorNotInitialized = 3,
  zofErrorInvalidConfiguration = 9,
  zofErrorInvalidDevicePointer = 17,
  zofErrorInvalidMemcpyDirection = 21,
  zofErrorInvalidDeviceFunction = 98,
  zofErrorNoDevice = 100,
  zofErrorInvalidDevice = 101,
  zofErrorInvalidImage = 200,
  zofErrorNoBinaryForProcessor = 209,
  zofErrorFileNotFound = 301,
  zofErrorInvalidHandle = 400,
  zofErrorNotFound = 500,
  zofErrorNotReady = 600,
  zofErrorIllegalAddress = 700,
  zofErrorLaunchOutOfResources = 701,
  zofErrorPeerAccessAlreadyEnabled = 704,
  zofErrorHostMemoryAlreadyRegistered = 712,
  zofErrorHostMemoryNotRegistered = 713,
  zofErrorIllegalInstruction = 715,
  zofErrorLaunchFailure = 719,
  zofErrorNotSupported = 801,
  zofErrorGraphCycle = 903,
  zofErrorGraphExecUpdateFailure = 910,
  zofErrorRuntimeForked = 930,
  zofErrorUnknown = 999,
} zofError_t;

// ---------------------------------------------------------------------------------------------
// Handles and basic records

typedef struct zofStream_st* zofStream_t;
typedef struct zofEvent_st* zofEvent_t;
typedef struct zofGraph_st* zofGraph_t;
typedef struct zofGraphExec_st* zofGraphExec_t;
typedef struct zofGraphNode_st* zofGraphNode_t;
typedef struct zofModule_st* zofModule_t;
typedef struct zofFunction_st* zofFunction_t;
typedef uintptr_t zofDeviceptr_t;
typedef int zofDevice_t;
typedef struct zofCtx_st* zofCtx_t;

typedef void (*zofHostFn_t)(void* userData);

typedef struct dim3 {
  uint32_t x;
  uint32_t y;
  uint32_t z;
#ifdef __cplusplus
  constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
#endif
} dim3;

// ---------------------------------------------------------------------------------------------
// Devices

typedef struct zofDeviceProp_t {
  char name[256];
  char tarvArchName[256];  // processor name, optionally followed by ':'-separated feature suffixes
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;      // kHz
  int wallClockRate;  // kHz
  int multiProcessorCount;
  int managedMemory;
  int concurrentKernels;
  int canMapHostMemory;
  int pciBusID;
  int major;
  int minor;
} zofDeviceProp_t;

typedef ZOF_ENUM(zofDeviceAttribute_t) {
  zofDeviceAttributeMaxThreadsPerBlock = 1,
  zofDeviceAttributeMaxBlockDimX = 2,
  zofDeviceAttributeMaxBlockDimY = 3,
  zofDeviceAttributeMaxBlockDimZ = 4,
  zofDeviceAttributeMaxGridDimX = 5,
  zofDeviceAttributeMaxGridDimY = 6,
  zofDeviceAttributeMaxGridDimZ = 7,
  zofDeviceAttributeMaxSharedMemoryPerBlock = 8,
  zofDeviceAttributeWarpSize = 10,
  zofDeviceAttributeClockRate = 13,
  zofDeviceAttributeMultiprocessorCount = 16,
  zofDeviceAttributeManagedMemory = 24,
  zofDeviceAttributeConcurrentKernels = 31,
  zofDeviceAttributeWallClockRate = 10017,
} zofDeviceAttribute_t;

ZOF_API zofError_t zofInit(unsigned int flags);
ZOF_API zofError_t zofGetDeviceCount(int* count);
ZOF_API zofError_t zofSetDevice(int device);
ZOF_API zofError_t zofGetDevice(int* device);
ZOF_API zofError_t zofGetDeviceProperties(zofDeviceProp_t* prop, int device);
ZOF_API zofError_t zofDeviceGetAttribute(int* value, zofDeviceAttribute_t attr, int device);
ZOF_API zofError_t zofDeviceSynchronize(void);
ZOF_API zofError_t zofDeviceReset(void);
ZOF_API zofError_t zofRuntimeGetVersion(int* version);

// Contexts: a context belongs to one device; creating one makes it, and its device, current for
// the calling thread.
ZOF_API zofError_t zofDeviceGet(zofDevice_t* device, int ordinal);
ZOF_API zofError_t zofCtxCreate(zofCtx_t* ctx, unsigned int flags, zofDevice_t device);
ZOF_API zofError_t zofCtxDestroy(zofCtx_t ctx);

// ---------------------------------------------------------------------------------------------
// Errors: texts and last errors

// Fixed, never-null text for every value, unknown ones included.
ZOF_API const char* zofGetErrorString(zofError_t error);
// Returns and clears the calling thread's last error (set by every failing call).
ZOF_API zofError_t zofGetLastError(void);
// Returns and clears the last error raised by work that failed while executing (a kernel fault).
ZOF_API zofError_t zofExtGetLastError(void);

// ---------------------------------------------------------------------------------------------
// Memory

typedef ZOF_ENUM(zofMemcpyKind) {
  zofMemcpyHostToHost = 0,
  zofMemcpyHostToDevice = 1,
  zofMemcpyDeviceToHost = 2,
  zofMemcpyDeviceToDevice = 3,
  zofMemcpyDefault = 4,
} zofMemcpyKind;

enum {
  zofHostMallocDefault = 0x0,
  zofHostMallocPortable = 0x1,
  zofHostMallocMapped = 0x2,
  zofHostMallocWriteCombined = 0x4,
  zofHostMallocCoherent = 0x40000000,
  zofHostMallocNonCoherent = 0x80000000u,
};

enum {
  zofHostRegisterDefault = 0x0,
  zofHostRegisterPortable = 0x1,
  zofHostRegisterMapped = 0x2,
};

enum {
  zofMemAttachGlobal = 0x1,
  zofMemAttachHost = 0x2,
};

ZOF_API zofError_t zofMalloc(void** ptr, size_t size);
ZOF_API zofError_t zofFree(void* ptr);
ZOF_API zofError_t zofHostMalloc(void** ptr, size_t size, unsigned int flags ZOF_DEFAULT(0));
ZOF_API zofError_t zofHostFree(void* ptr);
ZOF_API zofError_t zofMallocManaged(void** ptr, size_t size,
                                    unsigned int flags ZOF_DEFAULT(zofMemAttachGlobal));
ZOF_API zofError_t zofHostRegister(void* hostPtr, size_t size, unsigned int flags);
ZOF_API zofError_t zofHostUnregister(void* hostPtr);
ZOF_API zofError_t zofHostGetDevicePointer(void** devPtr, void* hostPtr, unsigned int flags);

ZOF_API zofError_t zofMemcpy(void* dst, const void* src, size_t sizeBytes, zofMemcpyKind kind);
ZOF_API zofError_t zofMemcpyDtoH(void* dst, zofDeviceptr_t src, size_t sizeBytes);
ZOF_API zofError_t zofMemcpyAsync(void* dst, const void* src, size_t sizeBytes,
                                  zofMemcpyKind kind, zofStream_t stream ZOF_DEFAULT(0));
ZOF_API zofError_t zofMemset(void* dst, int value, size_t sizeBytes);
ZOF_API zofError_t zofMemsetAsync(void* dst, int value, size_t sizeBytes,
                                  zofStream_t stream ZOF_DEFAULT(0));

// Copies with attributes.
typedef ZOF_ENUM(zofMemcpySrcAccessOrder) {
  zofMemcpySrcAccessOrderInvalid = 0,
  zofMemcpySrcAccessOrderStream = 1,
  zofMemcpySrcAccessOrderDuringApiCall = 2,
  zofMemcpySrcAccessOrderAny = 3,
} zofMemcpySrcAccessOrder;

typedef ZOF_ENUM(zofMemLocationType) {
  zofMemLocationTypeInvalid = 0,
  zofMemLocationTypeDevice = 1,
  zofMemLocationTypeHost = 2,
} zofMemLocationType;

typedef struct zofMemLocation {
  zofMemLocationType type;  // 0 leaves the choice to the runtime
  int id;
} zofMemLocation;

typedef struct zofMemcpyAttributes {
  zofMemcpySrcAccessOrder srcAccessOrder;
  zofMemLocation srcLocHint;
  zofMemLocation dstLocHint;
  unsigned int flags;  // no flag is defined: must be 0
} zofMemcpyAttributes;

typedef struct zofExtent {
  size_t width;  // bytes
  size_t height;
  size_t depth;
} zofExtent;

typedef ZOF_ENUM(zofMemcpy3DOperandType) {
  zofMemcpyOperandTypePointer = 1,
} zofMemcpy3DOperandType;

typedef struct zofMemcpy3DOperand {
  zofMemcpy3DOperandType type;
  union {
    struct {
      void* ptr;
      size_t rowLength;    // bytes per row, at least the extent's width
      size_t layerHeight;  // rows per layer, at least the extent's height
      zofMemLocation locHint;
    } ptr;
  } op;
} zofMemcpy3DOperand;

typedef struct zofMemcpy3DBatchOp {
  zofMemcpy3DOperand src;
  zofMemcpy3DOperand dst;
  zofExtent extent;
  zofMemcpySrcAccessOrder srcAccessOrder;
  unsigned int flags;  // no flag is defined: must be 0
} zofMemcpy3DBatchOp;

ZOF_API zofError_t zofMemcpyWithAttributesAsync(void* dst, const void* src, size_t sizeBytes,
                                                 zofMemcpyAttributes* attr, zofStream_t stream);
// `flags` is reserved and must be 0.
ZOF_API zofError_t zofMemcpy3DWithAttributesAsync(zofMemcpy3DBatchOp* op,
                                                   unsigned long long flags, zofStream_t stream);

// ---------------------------------------------------------------------------------------------
// Streams, events, host functions

enum {
  zofStreamDefault = 0x0,
  zofStreamNonBlocking = 0x1,
};

enum {
  zofEventDefault = 0x0,
  zofEventBlockingSync = 0x1,
  zofEventDisableTiming = 0x2,
  zofEventInterprocess = 0x4,  // shareable with other processes; requires zofEventDisableTiming
};

ZOF_API zofError_t zofStreamCreate(zofStream_t* stream);
ZOF_API zofError_t zofStreamCreateWithFlags(zofStream_t* stream, unsigned int flags);
ZOF_API zofError_t zofStreamDestroy(zofStream_t stream);
ZOF_API zofError_t zofStreamSynchronize(zofStream_t stream);
ZOF_API zofError_t zofStreamQuery(zofStream_t stream);
ZOF_API zofError_t zofStreamWaitEvent(zofStream_t stream, zofEvent_t event,
                                      unsigned int flags ZOF_DEFAULT(0));
ZOF_API zofError_t zofLaunchHostFunc(zofStream_t stream, zofHostFn_t fn, void* userData);

ZOF_API zofError_t zofEventCreate(zofEvent_t* event);
ZOF_API zofError_t zofEventCreateWithFlags(zofEvent_t* event, unsigned int flags);
ZOF_API zofError_t zofEventRecord(zofEvent_t event, zofStream_t stream ZOF_DEFAULT(0));
ZOF_API zofError_t zofEventQuery(zofEvent_t event);
ZOF_API zofError_t zofEventSynchronize(zofEvent_t event);
ZOF_API zofError_t zofEventElapsedTime(float* ms, zofEvent_t start, zofEvent_t stop);
ZOF_API zofError_t zofEventDestroy(zofEvent_t event);

// ---------------------------------------------------------------------------------------------
// Inter-process events

#define ZOF_IPC_HANDLE_SIZE 64

// Opaque: passed between processes as bytes, validated by the runtime that opens it.
typedef struct zofIpcEventHandle_st {
  char reserved[ZOF_IPC_HANDLE_SIZE];
} zofIpcEventHandle_t;

// The handle of an event created with zofEventInterprocess: zofErrorInvalidHandle for an event
// that is not live, zofErrorInvalidValue for one created without the flag.
ZOF_API zofError_t zofIpcGetEventHandle(zofIpcEventHandle_t* handle, zofEvent_t event);
// Opens another process's event. Records of the opened event in this process are seen by every
// process that has it open, and the other way round. A handle that is not one
// (zofErrorInvalidValue) or names no live event of a live process (zofErrorInvalidHandle) is
// refused.
ZOF_API zofError_t zofIpcOpenEventHandle(zofEvent_t* event, zofIpcEventHandle_t handle);

// ---------------------------------------------------------------------------------------------
// Kernels: launch, attributes, and the entry points a GPU compiler's output calls

typedef ZOF_ENUM(zofFuncAttribute) {
  zofFuncAttributeMaxDynamicSharedMemorySize = 8,
  zofFuncAttributePreferredSharedMemoryCarveout = 9,
} zofFuncAttribute;

typedef ZOF_ENUM(zofSharedMemConfig) {
  zofSharedMemBankSizeDefault = 0,
  zofSharedMemBankSizeFourByte = 1,
  zofSharedMemBankSizeEightByte = 2,
} zofSharedMemConfig;

typedef struct zofFuncAttributes {
  size_t sharedSizeBytes;  // static shared memory
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;  // percent, -1 when no preference was set
  int binaryVersion;
} zofFuncAttributes;

// `func` is the kernel's host-side handle: the address under which it was registered.
ZOF_API zofError_t zofLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                   size_t sharedMemBytes, zofStream_t stream);
// Extended launch: `startEvent` is recorded when the kernel starts running and `stopEvent` when
// it has ended (either may be null). `flags` must be 0.
ZOF_API zofError_t zofExtLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                      size_t sharedMemBytes, zofStream_t stream,
                                      zofEvent_t startEvent, zofEvent_t stopEvent, int flags);

typedef struct zofLaunchParams {
  void* func;  // the kernel's host-side handle
  dim3 gridDim;
  dim3 blockDim;
  void** args;
  size_t sharedMem;
  zofStream_t stream;  // the launch runs on this stream's device
} zofLaunchParams;

// Launches `numDevices` kernels, each on its own stream's device. Every entry is checked before
// any kernel is queued. `flags` must be 0.
ZOF_API zofError_t zofExtLaunchMultiKernelMultiDevice(zofLaunchParams* launchParamsList,
                                                      int numDevices, unsigned int flags);
ZOF_API zofError_t zofFuncGetAttributes(zofFuncAttributes* attr, const void* func);
ZOF_API zofError_t zofFuncSetAttribute(const void* func, zofFuncAttribute attr, int value);
ZOF_API zofError_t zofFuncSetSharedMemConfig(const void* func, zofSharedMemConfig config);

ZOF_API zofError_t __zofPushCallConfiguration(dim3 gridDim, dim3 blockDim,
                                              size_t sharedMem ZOF_DEFAULT(0),
                                              zofStream_t stream ZOF_DEFAULT(0));
ZOF_API zofError_t __zofPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                             zofStream_t* stream);
// `data` is a device-code bundle (zof_code_bundle, zof_code_object.h) or the wrapper of an
// offload bundle (zof_offload_wrapper, zof_offload_bundle.h), told apart by their first word.
ZOF_API void** __zofRegisterFatBinary(const void* data);
ZOF_API void __zofUnregisterFatBinary(void** modules);
ZOF_API void __zofRegisterFunction(void** modules, const void* hostFunction,
                                   char* deviceFunction, const char* deviceName,
                                   unsigned int threadLimit, void* launchBounds);
ZOF_API void __zofRegisterManagedVar(void** modules, void** pointer, void* initValue,
                                     const char* name, size_t size, unsigned int align);

// ---------------------------------------------------------------------------------------------
// Entry points by name

typedef ZOF_ENUM(zofDriverProcAddressQueryResult) {
  zofGetProcAddressSuccess = 0,
  zofGetProcAddressSymbolNotFound = 1,
  zofGetProcAddressVersionNotSufficient = 2,
} zofDriverProcAddressQueryResult;

// Looks up the runtime entry point `symbol` (a public zof* function) for callers built against
// runtime version `zofVersion`. An unknown name gives zofErrorNotFound, a version newer than
// this runtime's (zofRuntimeGetVersion) zofErrorInvalidValue; `*pfn` is then null. No flag is
// defined: `flags` must be 0. `symbolStatus` may be null.
ZOF_API zofError_t zofGetProcAddress(const char* symbol, void** pfn, int zofVersion, uint64_t flags,
                                     zofDriverProcAddressQueryResult* symbolStatus);

// ---------------------------------------------------------------------------------------------
// Modules: code-object files (built by zofcc) loaded at run time

// Markers of the `extra` list of zofModuleLaunchKernel: the argument buffer's address follows
// ZOF_LAUNCH_PARAM_BUFFER_POINTER, the address of its size (a size_t) follows
// ZOF_LAUNCH_PARAM_BUFFER_SIZE, and ZOF_LAUNCH_PARAM_END ends the list.
#define ZOF_LAUNCH_PARAM_BUFFER_POINTER ((void*)0x01)
#define ZOF_LAUNCH_PARAM_BUFFER_SIZE ((void*)0x02)
#define ZOF_LAUNCH_PARAM_END ((void*)0x03)

// Loads the code object `fname` (a path, resolved against the working directory) into the current
// device. Every load is an instance of its own, with its own variables.
ZOF_API zofError_t zofModuleLoad(zofModule_t* module, const char* fname);
ZOF_API zofError_t zofModuleUnload(zofModule_t module);
ZOF_API zofError_t zofModuleGetFunction(zofFunction_t* function, zofModule_t module,
                                        const char* kname);
// The device address and size of the module's variable `name`; either output may be null.
ZOF_API zofError_t zofModuleGetGlobal(zofDeviceptr_t* dptr, size_t* bytes, zofModule_t module,
                                      const char* name);
// Arguments come either as `kernelParams` (the address of each argument's value) or as `extra`
// (one buffer holding the arguments laid out as a structure of the kernel's parameters), not both.
ZOF_API zofError_t zofModuleLaunchKernel(zofFunction_t f, unsigned int gridDimX,
                                         unsigned int gridDimY, unsigned int gridDimZ,
                                         unsigned int blockDimX, unsigned int blockDimY,
                                         unsigned int blockDimZ, unsigned int sharedMemBytes,
                                         zofStream_t stream, void** kernelParams, void** extra);

// ---------------------------------------------------------------------------------------------
// Task graphs

typedef struct zofKernelNodeParams {
  dim3 blockDim;
  void** extra;
  void* func;
  dim3 gridDim;
  void** kernelParams;
  unsigned int sharedMemBytes;
} zofKernelNodeParams;

typedef struct zofHostNodeParams {
  zofHostFn_t fn;
  void* userData;
} zofHostNodeParams;

typedef struct zofMemsetParams {
  void* dst;
  unsigned int elementSize;  // 1, 2 or 4
  size_t height;
  size_t pitch;
  unsigned int value;
  size_t width;  // elements per row
} zofMemsetParams;

ZOF_API zofError_t zofGraphCreate(zofGraph_t* graph, unsigned int flags);
ZOF_API zofError_t zofGraphDestroy(zofGraph_t graph);
ZOF_API zofError_t zofGraphAddKernelNode(zofGraphNode_t* node, zofGraph_t graph,
                                         const zofGraphNode_t* dependencies,
                                         size_t numDependencies,
                                         const zofKernelNodeParams* params);
ZOF_API zofError_t zofGraphAddEmptyNode(zofGraphNode_t* node, zofGraph_t graph,
                                        const zofGraphNode_t* dependencies,
                                        size_t numDependencies);
ZOF_API zofError_t zofGraphAddHostNode(zofGraphNode_t* node, zofGraph_t graph,
                                       const zofGraphNode_t* dependencies,
                                       size_t numDependencies, const zofHostNodeParams* params);
ZOF_API zofError_t zofGraphAddMemcpyNode1D(zofGraphNode_t* node, zofGraph_t graph,
                                           const zofGraphNode_t* dependencies,
                                           size_t numDependencies, void* dst, const void* src,
                                           size_t count, zofMemcpyKind kind);
ZOF_API zofError_t zofGraphAddMemsetNode(zofGraphNode_t* node, zofGraph_t graph,
                                         const zofGraphNode_t* dependencies,
                                         size_t numDependencies, const zofMemsetParams* params);
// The child graph is copied: later changes to `childGraph` do not reach the node.
ZOF_API zofError_t zofGraphAddChildGraphNode(zofGraphNode_t* node, zofGraph_t graph,
                                             const zofGraphNode_t* dependencies,
                                             size_t numDependencies, zofGraph_t childGraph);
ZOF_API zofError_t zofGraphInstantiate(zofGraphExec_t* graphExec, zofGraph_t graph,
                                       zofGraphNode_t* errorNode, char* logBuffer,
                                       size_t bufferSize);
ZOF_API zofError_t zofGraphInstantiateWithFlags(zofGraphExec_t* graphExec, zofGraph_t graph,
                                                unsigned long long flags);
ZOF_API zofError_t zofGraphLaunch(zofGraphExec_t graphExec, zofStream_t stream);
ZOF_API zofError_t zofGraphExecDestroy(zofGraphExec_t graphExec);
ZOF_API zofError_t zofGraphExecKernelNodeSetParams(zofGraphExec_t graphExec, zofGraphNode_t node,
                                                   const zofKernelNodeParams* params);
ZOF_API zofError_t zofGraphExecChildGraphNodeSetParams(zofGraphExec_t graphExec,
                                                       zofGraphNode_t node, zofGraph_t childGraph);
ZOF_API zofError_t zofGraphNodeSetEnabled(zofGraphExec_t graphExec, zofGraphNode_t node,
                                          unsigned int isEnabled);
ZOF_API zofError_t zofGraphNodeGetEnabled(zofGraphExec_t graphExec, zofGraphNode_t node,
                                          unsigned int* isEnabled);
ZOF_API zofError_t zofGraphGetId(zofGraph_t graph, unsigned int* graphId);
ZOF_API zofError_t zofGraphExecGetId(zofGraphExec_t graphExec, unsigned int* graphId);
ZOF_API zofError_t zofGraphNodeGetLocalId(zofGraphNode_t node, unsigned int* nodeId);
ZOF_API zofError_t zofGraphNodeGetToolsId(zofGraphNode_t node, unsigned long long* toolsId);

// ---------------------------------------------------------------------------------------------
// C++ conveniences

#ifdef __cplusplus
template <typename T>
inline zofError_t zofMalloc(T** ptr, size_t size) {
  return zofMalloc(reinterpret_cast<void**>(ptr), size);
}
template <typename T>
inline zofError_t zofHostMalloc(T** ptr, size_t size, unsigned int flags = 0) {
  return zofHostMalloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <typename T>
inline zofError_t zofMallocManaged(T** ptr, size_t size, unsigned int flags = zofMemAttachGlobal) {
  return zofMallocManaged(reinterpret_cast<void**>(ptr), size, flags);
}
template <typename T>
inline zofError_t zofHostGetDevicePointer(T** devPtr, void* hostPtr, unsigned int flags) {
  return zofHostGetDevicePointer(reinterpret_cast<void**>(devPtr), hostPtr, flags);
}

#include "zof/zof_device.h"
#endif
