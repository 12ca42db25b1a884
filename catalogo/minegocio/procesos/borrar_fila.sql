DELETE FROM minegocio_filas
WHERE id = :id
RETURNING id;
