#!/usr/bin/python3
"""Times VTK's marching cubes, on one thread, on the vertex samples that the
drawing benchmark writes: a raw file of n^3 doubles, x varying fastest.

usage: vtk_marching_cubes.py FILE N ISO REPEATS
prints: RESULT <best CPU milliseconds> <triangles>, or SKIP <reason>."""
import array
import sys
import time

try:
    from vtkmodules.vtkCommonCore import vtkDoubleArray, vtkMultiThreader, vtkSMPTools
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkFiltersCore import vtkMarchingCubes
except ImportError as e:
    print("SKIP VTK is not installed (%s)" % e)
    sys.exit(0)


def main():
    path, n, iso, repeats = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    samples = array.array("d")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if len(samples) != n * n * n:
        print("SKIP %s holds %d samples, not %d" % (path, len(samples), n * n * n))
        return
    vtkMultiThreader.SetGlobalMaximumNumberOfThreads(1)
    vtkSMPTools.Initialize(1)
    values = vtkDoubleArray()
    values.SetArray(samples, len(samples), 1)
    image = vtkImageData()
    image.SetDimensions(n, n, n)
    image.SetSpacing(1.0 / (n - 1), 1.0 / (n - 1), 1.0 / (n - 1))
    image.GetPointData().SetScalars(values)
    best, triangles = float("inf"), 0
    for _ in range(repeats):
        mc = vtkMarchingCubes()
        mc.SetInputData(image)
        mc.SetValue(0, iso)
        mc.ComputeNormalsOn()
        start = time.process_time()
        mc.Update()
        best = min(best, time.process_time() - start)
        triangles = mc.GetOutput().GetNumberOfPolys()
    print("RESULT %.3f %d" % (best * 1e3, triangles))


main()
