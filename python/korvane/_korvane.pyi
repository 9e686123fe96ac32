import numpy as np
import numpy.typing as npt

def warp(
    image: npt.NDArray[np.uint8] | npt.NDArray[np.uint16],
    map: npt.NDArray[np.floating],
    scale: float = 1.0,
    *,
    threads: int = 0,
) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]: ...
def available_threads() -> int: ...
