SELECT id, nombre, telefono, email, direccion
FROM comercio_proveedores
WHERE :buscar IS NULL OR nombre LIKE '%' || :buscar || '%'
ORDER BY nombre, id;
