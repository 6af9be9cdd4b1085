/*
 * Exercises pixel buffers through their public functions: plane geometry, the lock rule for base
 * addresses, refused creations, and attachments passed on to a surface. Both kinds of storage are
 * covered, chosen by the attributes given at creation. The creation limit and the live count
 * belong to the whole process, so each test must release its buffers and lift any limit it sets,
 * or it disturbs the others.
 */
#include <CoreVideo/CoreVideo.h>
#include <CoreVideo/TestControl.h>
#include <IOSurface/TestControl.h>
#include <gtest/gtest.h>

namespace {

// An empty properties dictionary is enough to ask for a surface.
std::shared_ptr<NSMutableDictionary> surfaceAttributes() {
  auto attributes = NSMutableDictionary::dictionary();
  attributes->setObject(NSMutableDictionary::dictionary(), kCVPixelBufferIOSurfacePropertiesKey);
  return attributes;
}

TEST(PixelBuffer, PlanesArePaddedAndHalfSizedRoundedUp) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 641, 361, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                surfaceAttributes().get(), &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 0), 641u);
  EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), 181u);
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), 321u);
  // Strictly greater, because at least one byte of padding is promised: 641 and 642 bytes both
  // become 704.
  EXPECT_GT(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), 641u);
  EXPECT_GT(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), 642u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) % 64, 0u);
  CVPixelBufferRelease(buffer);
}

TEST(PixelBuffer, BaseAddressOnlyWhileLocked) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 96, 96, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(buffer, 1), nullptr);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 2), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  // One lock allows one unlock; the second finds the count at zero.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError);
  EXPECT_EQ(CVPixelBufferGetIOSurface(buffer), nullptr);
  CVPixelBufferRelease(buffer);
}

TEST(PixelBuffer, RefusesWhatItCannotMake) {
  // Starts as a non-null dummy, so the null check below proves that a refused creation clears the
  // pointer.
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 96, 96, FourCharCodeFromString("BGRA"), nullptr, &buffer),
            kCVReturnInvalidPixelFormat);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 96, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer),
            kCVReturnInvalidSize);
  CVControlFailCreateAfter(1);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 96, 96, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer),
            kCVReturnSuccess);
  CVPixelBufferRelease(buffer);
  // The budget of one is spent, and releasing the first buffer does not give it back.
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 96, 96, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer),
            kCVReturnAllocationFailed);
  CVControlFailCreateAfter(-1);
  // Zero holds only if earlier tests in this process released their buffers too.
  EXPECT_EQ(CVControlLiveBuffers(), 0u);
}

TEST(PixelBuffer, PropagatedAttachmentsReachTheSurface) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 128, 96, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                surfaceAttributes().get(), &buffer),
            kCVReturnSuccess);
  // Borrowed from the buffer, so this test must not release it.
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer);
  ASSERT_TRUE(IOSurfaceTestIsLive(surface));
  CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_601_4,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buffer, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_SMPTE_C,
                        kCVAttachmentMode_ShouldNotPropagate);
  EXPECT_EQ(IOSurfaceCopyValue(surface, kCVImageBufferYCbCrMatrixKey), "ITU_R_601_4");
  EXPECT_EQ(IOSurfaceCopyValue(surface, kCVImageBufferColorPrimariesKey), "");
  // Starts as the opposite of the expected mode, so the check shows that the call wrote it.
  CVAttachmentMode mode = kCVAttachmentMode_ShouldPropagate;
  EXPECT_EQ(CVBufferCopyAttachment(buffer, kCVImageBufferColorPrimariesKey, &mode), "SMPTE_C");
  EXPECT_EQ(mode, kCVAttachmentMode_ShouldNotPropagate);
  CVPixelBufferRelease(buffer);
  // The buffer held the surface's last reference, so releasing the buffer ends the surface as
  // well.
  EXPECT_FALSE(IOSurfaceTestIsLive(surface));
}

}  // namespace
