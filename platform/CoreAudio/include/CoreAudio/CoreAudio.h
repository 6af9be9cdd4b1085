// CoreAudio's hardware layer as far as this system uses it: audio objects, their properties and
// property listener blocks. Statuses are OSStatus values; 0 is success.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>
#include <dispatch/dispatch.h>

// These four are aliases of one integer type, so the compiler accepts an object ID where a
// selector or scope belongs.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// One selector can name different values under different scopes: a device's streams are listed
// separately for input and output. Brace initialization must follow this field order.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Both ends belong to the range. A single fixed rate is a range with equal ends, such as 44100 to
// 44100.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// Called with the number of changed property addresses and the addresses.
typedef Block<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>
    AudioObjectPropertyListenerBlock;

// Also what the default output reads as when there is no output device, so check for it before
// using the ID.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The object to ask for properties of the system as a whole, such as the device list and the
// default output.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// The four characters fill the integer from the high byte down: "glob" is 0x676C6F62.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCharCodeFromString("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCharCodeFromString("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCharCodeFromString("outp");
// Wildcards are for matching addresses, as in listening, not for reading one value.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = FourCharCodeFromString("****");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = FourCharCodeFromString("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits set, because 0 is already the main element.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;

// A list of AudioObjectID, so the count is the byte size divided by 4: 12 bytes mean three
// devices.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCharCodeFromString("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCharCodeFromString("dOut");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCharCodeFromString("lnam");
// The trailing space is part of the code, which needs four characters. Remember a device by this
// string rather than by its AudioObjectID, which may differ after a restart or reconnection.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCharCodeFromString("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCharCodeFromString("tran");
// Reading just the size under the output scope is enough to tell whether a device can play: 0
// bytes mean no output streams.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCharCodeFromString("stm#");
// Not every device has a data source, so ask AudioObjectHasProperty first.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = FourCharCodeFromString("ssrc");
// A successful write means the request was accepted. The device may switch later, so code that
// depends on the new rate should listen for the change or read the rate back.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCharCodeFromString("nsrt");
// A list of AudioValueRange, 16 bytes each: 32 bytes hold two ranges.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    FourCharCodeFromString("nsr#");

inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = FourCharCodeFromString("bltn");
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = FourCharCodeFromString("grup");
inline constexpr UInt32 kAudioDeviceTransportTypeAutoAggregate = FourCharCodeFromString("fgrp");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCharCodeFromString("virt");
inline constexpr UInt32 kAudioDeviceTransportTypePCI = FourCharCodeFromString("pci ");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = FourCharCodeFromString("usb ");
inline constexpr UInt32 kAudioDeviceTransportTypeFireWire = FourCharCodeFromString("1394");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = FourCharCodeFromString("blue");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = FourCharCodeFromString("blea");
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = FourCharCodeFromString("hdmi");
inline constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = FourCharCodeFromString("dprt");
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = FourCharCodeFromString("airp");
inline constexpr UInt32 kAudioDeviceTransportTypeAVB = FourCharCodeFromString("eavb");
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = FourCharCodeFromString("thun");

// The error codes below are positive numbers, for example "stop" is 0x73746F70. Compare a status
// with 0; a test for negative values would miss them.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = FourCharCodeFromString("stop");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = FourCharCodeFromString("what");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = FourCharCodeFromString("who?");
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = FourCharCodeFromString("!siz");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = FourCharCodeFromString("nope");
inline constexpr OSStatus kAudioHardwareBadObjectError = FourCharCodeFromString("!obj");
inline constexpr OSStatus kAudioHardwareBadDeviceError = FourCharCodeFromString("!dev");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = FourCharCodeFromString("unop");
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = FourCharCodeFromString("!dat");

// Gives a plain yes or no, so the answer carries no status to explain a no.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
// Call this first to size the buffer for a list. The list can shrink before the data is read, so
// count items from the size that read reports: a buffer of 12 bytes may come back with 8, meaning
// two devices.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// For a list property the read delivers as many whole items as fit and reports their byte count
// in ioDataSize. A CFString value is returned retained: the caller releases it.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
// The size is passed by value, unlike in the read, so nothing is reported back but the status.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
// The block runs on the given queue (an internal one when it is null) whenever one of the
// listened properties changes. A removal matches object, address, queue and block.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
// The caller has to keep the queue and block it registered with, since both are needed again here.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);
